// The process-wide leveled logger. Every message is one line on standard
// error: `time="..." level=info msg="..."`. The default level is info; the
// root --debug flag selects debug. Safe to use from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Key and value pairs written after the message (` key=value`, in the given
// order), for lines that carry named facts such as the images of a copy.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one line at level (nothing when the level is below the logger's).
// Fatal lines are always written; the caller decides how to exit.
void Write(Level level, std::string_view message);
void Write(Level level, std::string_view message, const Fields& fields);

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
// Logf(level, fields, format, args...): a formatted line with fields.
template <class... Args>
void Logf(Level level, const Fields& fields, std::string_view format, const Args&... args) {
  if (level == Level::Fatal || Enabled(level)) Write(level, gofmt::Sprintf(format, args...), fields);
}
template <class... Args>
void Fatalf(std::string_view format, const Args&... args) {
  Write(Level::Fatal, gofmt::Sprintf(format, args...));
}

}  // namespace imgferry::internal::log
