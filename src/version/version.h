// Version texts: the program's own, and the image library's, which names the
// library in the default User-Agent of registry requests made on behalf of a
// library caller that set none.
#pragma once

#include <string>

namespace imgferry::version {

// "1.14.3": the version the imgferry command reports.
const std::string& ProgramVersion();

// "5.29.2": the version of the image library inside imgferry.
const std::string& Version();

// The user agent of registry requests when the caller sets none:
// "stowbox/" + Version() + " (" + project address + ")".
const std::string& DefaultUserAgent();

// The user agent the imgferry commands always use: "imgferry/1.14.3".
const std::string& ProgramUserAgent();

}  // namespace imgferry::version
