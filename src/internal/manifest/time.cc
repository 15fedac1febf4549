/*
 * Reads and writes RFC 3339 time stamps with its own calendar arithmetic, free of the system's
 * time zone. Parsing turns the written local date into a day count and subtracts the offset to get
 * UTC seconds; formatting adds the offset back and reverses the count. The JSON functions wrap
 * these two steps around a string value.
 */
#include "internal/manifest/time.h"

#include "internal/manifest/json_codec.h"

namespace imgferry::internal::manifest {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end and January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the count so that 1970-01-01 is day 0: era 4 gives 584388, the day within it is 135080,
  // and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative day numbers as well.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, as it indexes the table.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at s[pos].
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  // On failure pos stays where it was, though out may have been overwritten.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

std::string twoDigits(int64_t v) {
  std::string out(2, '0');
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out;
}

Result<std::string> format(const Time& t, bool withFraction) {
  int64_t local = t.UnixSeconds + t.OffsetSeconds;
  // Rounds down, so times before 1970 fall on the right day: local -1 gives day -1 and second
  // 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // The year tested is the local one, after the offset is applied.
  if (y < 0 || y > 9999) return Error("Time.MarshalJSON: year outside of range [0,9999]", ErrorKind::InvalidArgument);
  std::string out;
  out += std::to_string(y / 1000) + std::to_string(y / 100 % 10) + std::to_string(y / 10 % 10) +
         std::to_string(y % 10);
  out += "-" + twoDigits(m) + "-" + twoDigits(d) + "T" + twoDigits(secs / 3600) + ":" +
         twoDigits(secs / 60 % 60) + ":" + twoDigits(secs % 60);
  if (withFraction && t.Nanos != 0) {
    std::string frac = std::to_string(t.Nanos);
    // Restores the leading zeros that to_string drops: 5000000 becomes "005000000" and is then cut
    // to "005". Needs Nanos in 0..999999999, or the padding length would wrap around.
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.OffsetSeconds == 0) {
    out += "Z";
  } else {
    int32_t off = t.OffsetSeconds;
    out += off < 0 ? "-" : "+";
    // Splitting the magnitude keeps the sign out of the digits: -19800 gives "-05:30".
    if (off < 0) off = -off;
    out += twoDigits(off / 3600) + ":" + twoDigits(off / 60 % 60);
  }
  return out;
}

}  // namespace

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return Error(gofmt::Sprintf("parsing time %q: not an RFC 3339 time stamp", s), ErrorKind::Syntax);
  };
  size_t pos = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d) || !expect(s, pos, 'T') || !digits(s, pos, 2, h) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, mi) || !expect(s, pos, ':') || !digits(s, pos, 2, sec))
    return bad();
  // The month is tested before daysIn uses it. A leap second written as 60 is rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || sec > 59)
    return bad();
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit weighs a tenth of the one before, so ".25" gives 200000000 + 50000000. Digits
      // past the ninth are read but dropped, not rounded.
      if (scale > 0) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      pos++;
    }
    // A dot needs at least one digit after it.
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    // The offset stays 0, the same as for "+00:00", so that form is written back as "Z".
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool neg = s[pos] == '-';
    pos++;
    int64_t oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (neg) offset = -offset;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                  mi * 60 + sec;
  // For "1970-01-01T02:00:00+02:00" local is 7200 and the offset 7200, which gives UnixSeconds 0.
  return Time{local - offset, nanos, offset};
}

Result<std::string> Time::FormatRFC3339Nano() const { return format(*this, true); }
Result<std::string> Time::FormatRFC3339() const { return format(*this, false); }

Result<> DecodeJSON(const json::Value& v, Time& out, std::string_view where) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return codec::TypeError(v, where, "time");
  ASSIGN_OR_RETURN(out, Time::ParseRFC3339(v.get<std::string>()));
  return Ok();
}

Result<json::Value> ToJSON(const Time& t) {
  // Uses the form with the fraction so that nanoseconds survive a round trip; a year that cannot
  // be written fails here.
  ASSIGN_OR_RETURN(std::string s, t.FormatRFC3339Nano());
  return json::Value(s);
}

}  // namespace imgferry::internal::manifest
