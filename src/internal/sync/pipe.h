// A bounded in-memory pipe between two threads: the producer writes through
// PipeWriter, the consumer reads through PipeReader. Closing the writer with
// an error hands that error to the reader after the buffered bytes; closing
// the reader makes further writes fail. Memory stays bounded by the capacity.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/context/context.h"
#include "internal/io/io.h"

namespace imgferry::internal::sync {

class PipeState;

class PipeReader final : public io::Reader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  Result<size_t> Read(std::span<std::byte> buf) override;
  // Ends reading: blocked and later writes fail with err.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriter final : public io::Writer {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  Result<> Write(std::span<const std::byte> data) override;
  // End of stream for the reader.
  Result<> Close() override;
  // The reader sees err after the bytes already written.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

// A connected pair. capacity is the most bytes buffered between the two.
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe(const Context& ctx,
                                                                            size_t capacity = 1 << 20);

}  // namespace imgferry::internal::sync
