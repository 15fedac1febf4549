// Time stamps as image configurations and manifests carry them: RFC 3339
// texts with optional fractional seconds and a zone offset. The offset is
// kept so that a stamp is written back the way it was read; a missing stamp
// is the zero time, 0001-01-01T00:00:00Z.
//
// Values are plain data; everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/json/json_fwd.h"

namespace imgferry::internal::manifest {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z (negative before), the nanoseconds
  // within that second, and the zone offset east of UTC the stamp was written
  // in.
  int64_t UnixSeconds = kZeroUnixSeconds;
  int32_t Nanos = 0;
  int32_t OffsetSeconds = 0;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return UnixSeconds == kZeroUnixSeconds && Nanos == 0; }
  // The same instant with a UTC offset.
  Time UTC() const { return Time{UnixSeconds, Nanos, 0}; }

  // Parses "2006-01-02T15:04:05.999999999Z07:00"-style text (the fraction is
  // optional, "Z" or a "+hh:mm"/"-hh:mm" offset required). Syntax error
  // otherwise.
  static Result<Time> ParseRFC3339(std::string_view text);
  // The text with the fraction's trailing zeros dropped ("Z" for offset 0).
  // Fails when the year is outside 0..9999.
  Result<std::string> FormatRFC3339Nano() const;
  // Whole seconds only, as "2006-01-02T15:04:05Z07:00".
  Result<std::string> FormatRFC3339() const;

  // Equal instants (offsets ignored).
  bool Equal(const Time& o) const { return UnixSeconds == o.UnixSeconds && Nanos == o.Nanos; }
  friend bool operator==(const Time&, const Time&) = default;
};

// JSON form: a string. null keeps out unchanged.
Result<> DecodeJSON(const json::Value& v, Time& out, std::string_view where);
Result<json::Value> ToJSON(const Time& t);

}  // namespace imgferry::internal::manifest
