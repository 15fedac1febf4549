// The standard reason phrases of HTTP status codes ("Not Found" for 404), as
// HTTP/2 answers carry none on the wire and error texts name them.
#pragma once

#include <string_view>

namespace imgferry::internal::http {

// The reason phrase of code, or "" for a code without one.
std::string_view StatusText(int code);

}  // namespace imgferry::internal::http
