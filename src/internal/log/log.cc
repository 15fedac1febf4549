#include "internal/log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <ctime>
#include <mutex>

namespace imgferry::internal::log {

namespace {

std::atomic<Level> gLevel{Level::Info};
std::mutex gMu;
std::string* gSink = nullptr;  // Protected by gMu.

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

// The message is quoted only when it needs to be, so that plain messages
// stay easy to read and messages with blanks or newlines stay on one line.
std::string formatValue(std::string_view msg) {
  bool plain = !msg.empty();
  for (unsigned char c : msg) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
          c == '+')) {
      plain = false;
      break;
    }
  }
  return plain ? std::string(msg) : gofmt::Quote(msg);
}

}  // namespace

void SetLevel(Level level) { gLevel.store(level); }
Level GetLevel() { return gLevel.load(); }
bool Enabled(Level level) { return level >= gLevel.load(); }

void Write(Level level, std::string_view message) { Write(level, message, Fields{}); }

void Write(Level level, std::string_view message, const Fields& fields) {
  if (level != Level::Fatal && !Enabled(level)) return;
  char ts[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S%z", &tm);
  // strftime's %z has no colon; the usual RFC 3339 form does.
  std::string_view stamp(ts);
  std::string line = "time=\"";
  line.append(stamp.substr(0, stamp.size() - 2));
  line += ':';
  line.append(stamp.substr(stamp.size() - 2));
  line += "\" level=";
  line += levelName(level);
  line += " msg=";
  line += formatValue(message);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += formatValue(value);
  }
  line += '\n';
  std::lock_guard lock(gMu);
  if (gSink) {
    *gSink += line;
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void SetSinkForTesting(std::string* sink) {
  std::lock_guard lock(gMu);
  gSink = sink;
}

}  // namespace imgferry::internal::log
