#include "docker/multipart.h"

#include <cstring>

namespace imgferry::docker {

namespace {

constexpr size_t kReadSize = 32 * 1024;
// What may come before the first boundary, and the header fields of one
// part: a server that sends more is not answering a range request.
constexpr size_t kMaxPreamble = 64 * 1024;
constexpr size_t kMaxPartHeaders = 16 * 1024;

Error nextPartError(std::string_view what) {
  return Error("multipart: NextPart: " + std::string(what), ErrorKind::IO);
}

}  // namespace

struct multipartReader::state {
  std::unique_ptr<internal::io::Reader> body;
  std::string dashBoundary;  // "--" boundary
  std::string delimiter;     // "\r\n--" boundary
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  bool started = false;   // the first boundary line was read
  bool inPart = false;    // a part's content is being read
  bool finished = false;  // the closing boundary was read
  int generation = 0;

  size_t avail() const { return buf.size() - pos; }
  std::string_view view() const { return std::string_view(buf).substr(pos); }

  // Reads more of the body; false at its end.
  Result<bool> fill() {
    if (eof) return false;
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > kReadSize) {
      buf.erase(0, pos);
      pos = 0;
    }
    const size_t old = buf.size();
    buf.resize(old + kReadSize);
    auto n = body->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf.data() + old), kReadSize));
    if (!n) {
      buf.resize(old);
      return n.error();
    }
    buf.resize(old + *n);
    if (*n == 0) eof = true;
    return *n > 0;
  }

  // A line (without "\r\n" or "\n"), at most limit bytes.
  Result<std::string> line(size_t limit) {
    for (;;) {
      size_t nl = view().find('\n');
      if (nl != std::string_view::npos) {
        std::string l(view().substr(0, nl));
        pos += nl + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      if (avail() > limit) return nextPartError("header line too long");
      ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return nextPartError("EOF");
    }
  }

  // Content bytes of the current part.
  Result<size_t> readPart(std::span<std::byte> out) {
    if (!inPart || out.empty()) return size_t{0};
    for (;;) {
      std::string_view v = view();
      size_t d = v.find(delimiter);
      if (d != std::string_view::npos) {
        if (d == 0) {
          pos += delimiter.size();
          inPart = false;
          return size_t{0};
        }
        const size_t n = std::min(d, out.size());
        std::memcpy(out.data(), v.data(), n);
        pos += n;
        return n;
      }
      // Keep back what could be the start of a delimiter.
      const size_t safe = v.size() >= delimiter.size() ? v.size() - delimiter.size() + 1 : 0;
      if (safe > 0) {
        const size_t n = std::min(safe, out.size());
        std::memcpy(out.data(), v.data(), n);
        pos += n;
        return n;
      }
      ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return Error("multipart: unexpected EOF in a part", ErrorKind::IO);
    }
  }
};

namespace {

class partReader final : public internal::io::Reader {
 public:
  explicit partReader(std::shared_ptr<multipartReader::state> s) : s_(std::move(s)), generation_(s_->generation) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (s_->generation != generation_)
      return Error("internal error: a multipart part read after the next one was requested", ErrorKind::Internal);
    return s_->readPart(buf);
  }

 private:
  std::shared_ptr<multipartReader::state> s_;
  int generation_;
};

}  // namespace

multipartReader::multipartReader(std::unique_ptr<internal::io::Reader> body, std::string boundary)
    : s_(std::make_shared<state>()) {
  s_->body = std::move(body);
  s_->dashBoundary = "--" + boundary;
  s_->delimiter = "\r\n--" + boundary;
}

multipartReader::~multipartReader() = default;

Result<std::unique_ptr<internal::io::Reader>> multipartReader::NextPart() {
  state& s = *s_;
  s.generation++;
  if (s.finished) return std::unique_ptr<internal::io::Reader>();
  if (!s.started) {
    size_t preamble = 0;
    for (;;) {
      ASSIGN_OR_RETURN(std::string l, s.line(kMaxPreamble));
      preamble += l.size();
      if (preamble > kMaxPreamble) return nextPartError("no boundary found");
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
      if (l == s.dashBoundary) break;
      if (l == s.dashBoundary + "--") {
        s.finished = true;
        return std::unique_ptr<internal::io::Reader>();
      }
    }
    s.started = true;
  } else {
    // Skip what the last part's reader left, up to and past its delimiter.
    std::vector<std::byte> sink(kReadSize);
    while (s.inPart) {
      ASSIGN_OR_RETURN(size_t n, s.readPart(sink));
      (void)n;
    }
    // After the delimiter: "--" for the end, else padding and a line end.
    ASSIGN_OR_RETURN(std::string rest, s.line(kMaxPartHeaders));
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
    if (rest == "--") {
      s.finished = true;
      return std::unique_ptr<internal::io::Reader>();
    }
    if (!rest.empty()) return nextPartError("expected a boundary line");
  }
  // The part's header fields, up to an empty line.
  size_t headerBytes = 0;
  for (;;) {
    ASSIGN_OR_RETURN(std::string l, s.line(kMaxPartHeaders));
    if (l.empty()) break;
    headerBytes += l.size();
    if (headerBytes > kMaxPartHeaders) return nextPartError("part header too long");
  }
  s.inPart = true;
  return std::unique_ptr<internal::io::Reader>(std::make_unique<partReader>(s_));
}

}  // namespace imgferry::docker
