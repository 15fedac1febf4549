// Reading the parts of a multipart body (a multipart/byteranges answer to a
// request for several ranges) one after the other, without holding a part
// in memory.
//
// Used by one thread at a time. A part's reader is valid until the next
// NextPart().
#pragma once

#include <memory>
#include <string>

#include "internal/errors/result.h"
#include "internal/http/header.h"
#include "internal/io/io.h"

namespace imgferry::docker {

class multipartReader {
 public:
  multipartReader(std::unique_ptr<::imgferry::internal::io::Reader> body, std::string boundary);
  ~multipartReader();

  // The content of the next part (its header fields read and dropped), or
  // null after the last one. What the previous part's reader left unread
  // is skipped. Errors: a body that ends early ("multipart: NextPart: EOF"),
  // too long a preamble or header section.
  Result<std::unique_ptr<::imgferry::internal::io::Reader>> NextPart();

  struct state;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace imgferry::docker
