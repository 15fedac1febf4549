// The process-wide leveled logger. Every message is one line on standard
// error: `time="..." level=info msg="..."`. The default level is info; the
// root --debug flag selects debug. Safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Writes one line at level (nothing when the level is below the logger's).
// Fatal lines are always written; the caller decides how to exit.
void Write(Level level, std::string_view message);

// Redirects output (tests); null restores standard error.
void SetSinkForTesting(std::string* sink);

template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (Enabled(Level::Debug)) Write(Level::Debug, gofmt::Sprintf(format, args...));
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  if (Enabled(Level::Info)) Write(Level::Info, gofmt::Sprintf(format, args...));
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  if (Enabled(Level::Warning)) Write(Level::Warning, gofmt::Sprintf(format, args...));
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  if (Enabled(Level::Error)) Write(Level::Error, gofmt::Sprintf(format, args...));
}
template <class... Args>
void Fatalf(std::string_view format, const Args&... args) {
  Write(Level::Fatal, gofmt::Sprintf(format, args...));
}

}  // namespace imgferry::internal::log
