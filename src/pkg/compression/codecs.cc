/*
 * Provides what the codecs share: a count of usable CPUs, the error for corrupt data, and an input
 * buffer whose unread bytes lie between pos_ and end_.
 */
#include "pkg/compression/codecs.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace imgferry::pkg::compression::codecs {

// The affinity mask comes first because it respects limits set on this process, such as 2 of 16
// CPUs.
unsigned UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Error Corrupt(std::string_view codec, std::string_view what) {
  return Errorf("%s: %s", codec, what).WithKind(ErrorKind::CorruptData);
}

inputBuffer::inputBuffer(std::unique_ptr<internal::io::Reader> src, size_t size)
    : src_(std::move(src)), buf_(new unsigned char[size]), size_(size) {}

Result<> inputBuffer::Fill() {
  pos_ = end_ = 0;
  if (eof_) return Ok();
  ASSIGN_OR_RETURN(size_t n, src_->Read(std::span(reinterpret_cast<std::byte*>(buf_.get()), size_)));
  if (n == 0) eof_ = true;
  end_ = n;
  return Ok();
}

Result<> inputBuffer::Ensure(size_t n) {
  // Without this limit, a full buffer would lead to a read into no space, whose 0 bytes would pass
  // for the end of the source.
  n = std::min(n, size_);
  if (avail() >= n || eof_) return Ok();
  std::memmove(buf_.get(), buf_.get() + pos_, avail());
  end_ -= pos_;
  pos_ = 0;
  while (end_ < n && !eof_) {
    ASSIGN_OR_RETURN(size_t got, src_->Read(std::span(reinterpret_cast<std::byte*>(buf_.get()) + end_, size_ - end_)));
    if (got == 0) eof_ = true;
    end_ += got;
  }
  return Ok();
}

}  // namespace imgferry::pkg::compression::codecs
