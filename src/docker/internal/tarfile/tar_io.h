// Tar reading and writing over libarchive, as the rest of the module uses
// it: a forward scan over the entries of an uncompressed tar file, with every
// entry checked (entry_check.h) before it is returned, and a writer that
// appends entries to a stream.
//
// Objects here are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "docker/internal/tarfile/entry_check.h"
#include "docker/internal/tarfile/types.h"
#include "internal/context/context.h"
#include "internal/io/io.h"

struct archive;

namespace imgferry::docker::internal::tarfile {

// Opens path for reading only when it is a regular file: a FIFO or a device
// put in its place is refused ("%s: not a regular file") instead of blocking
// or reading forever.
// TODO(merge): use the shared regular-file opener of internal/io once it lands.
Result<std::unique_ptr<io::FdReader>> openRegularFile(const std::string& path);

// One entry of a tar file, already checked.
struct tarHeader {
  std::string name;  // cleaned
  EntryType type = EntryType::Other;
  int64_t size = 0;
  // For links: the archive path the link leads to (cleaned; for symbolic
  // links resolved against the link's directory).
  std::string linkPath;
};

// A forward scan over a tar file.
class tarScanner {
 public:
  // Starts a scan of the tar file at path, which must be a regular file.
  static Result<std::unique_ptr<tarScanner>> Open(const std::string& path);
  ~tarScanner();
  tarScanner(const tarScanner&) = delete;
  tarScanner& operator=(const tarScanner&) = delete;

  // The next entry; std::nullopt after the last. An entry that fails the
  // check ends the scan with its error.
  Result<std::optional<tarHeader>> Next();
  // Reads data of the entry Next() returned last; 0 at its end.
  Result<size_t> Read(std::span<std::byte> buf);

 private:
  tarScanner(struct archive* a, std::unique_ptr<io::FdReader> file, std::string path)
      : a_(a), file_(std::move(file)), path_(std::move(path)) {}
  Error archiveError(std::string_view what) const;

  struct archive* a_;
  std::unique_ptr<io::FdReader> file_;
  std::string path_;
};

// The data of one entry as a stream; owns its scanner (and so the file).
// Every read checks ctx, so a cancelled copy stops here too.
// TODO(merge): drop the own check once stream stages observe the context.
class tarEntryReader final : public io::Reader {
 public:
  tarEntryReader(const Context& ctx, std::unique_ptr<tarScanner> scanner)
      : ctx_(ctx), scanner_(std::move(scanner)) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  Context ctx_;
  std::unique_ptr<tarScanner> scanner_;
};

// Appends entries to out (borrowed) as an uncompressed tar stream: regular
// files with mode 0444 and symbolic links, owned by 0:0, modification time
// 1970-01-01 00:00:00 UTC.
class tarStreamWriter {
 public:
  explicit tarStreamWriter(io::Writer& out) : out_(out) {}
  ~tarStreamWriter();
  tarStreamWriter(const tarStreamWriter&) = delete;
  tarStreamWriter& operator=(const tarStreamWriter&) = delete;

  // Writes an entry of size bytes from data, reading data to its end. A
  // stream of another length fails with "Size mismatch when copying %s,
  // expected %d, got %d" (the tar stays well-formed: a short entry is
  // padded).
  Result<> WriteFile(const Context& ctx, const std::string& name, int64_t size, io::Reader& data);
  Result<> WriteBytes(const std::string& name, std::string_view data);
  Result<> WriteSymlink(const std::string& name, const std::string& target);
  // Writes the end of the archive and flushes; nothing may follow.
  Result<> Close();

 private:
  Result<> ensureOpen();
  Result<> writeHeader(const std::string& name, bool symlink, int64_t size, const std::string& target);
  Result<> writeData(std::span<const std::byte> data);
  Error archiveError(std::string_view what);

  io::Writer& out_;
  struct archive* a_ = nullptr;
  bool closed_ = false;
  bool abandoned_ = false;  // set on destruction without Close: output is dropped
  // The failure of the output stream, when libarchive reports a failed write.
  std::optional<Error> outErr_;
};

}  // namespace imgferry::docker::internal::tarfile
