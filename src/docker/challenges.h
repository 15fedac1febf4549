// Authentication challenges of registry answers: the "WWW-Authenticate"
// header fields of a 401 (or of the ping), read leniently because registries
// and their proxies write them in many slightly different ways.
//
// Pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/http/header.h"

namespace imgferry::docker {

struct challenge {
  std::string Scheme;                            // lower case: "basic", "bearer", ...
  std::map<std::string, std::string> Parameters;  // names in lower case
};

// One challenge per "WWW-Authenticate" field at most, in field order: the
// scheme (a token), then parameters name=value (values a token or a quoted
// string with backslash escapes) separated by commas. Reading a field stops
// silently at the first deviation, keeping what was read; a field without a
// scheme gives nothing.
std::vector<challenge> parseAuthHeader(const internal::http::Header& header);

}  // namespace imgferry::docker
