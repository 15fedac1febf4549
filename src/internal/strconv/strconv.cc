/*
 * Turns text into booleans, integers and nanosecond durations, and turns booleans and durations
 * back into text. Both integer parsers share one digit loop that works on unsigned magnitudes; the
 * signed one strips the sign first and applies the signed limits to the result. Durations are read
 * from the front, one number and unit at a time, into an unsigned total that gets its sign at the
 * end, and are written from the end of a small buffer towards its start. No state is kept between
 * calls, and failures come back as errors that quote the caller's text.
 */
#include "internal/strconv/strconv.h"

#include <limits>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::strconv {

namespace {

using errors::ErrorKind;

// The error of a number parser, in the form Go's NumError prints.
Error numError(std::string_view fn, std::string_view num, std::string_view what, ErrorKind kind) {
  return Error(gofmt::Sprintf("strconv.%s: parsing %s: %s", fn, gofmt::Quote(num), what), kind);
}
Error syntaxError(std::string_view fn, std::string_view num) {
  return numError(fn, num, "invalid syntax", ErrorKind::Syntax);
}
// Shares its kind with the invalid base and bit size errors, so the kind alone can't identify a
// range error; parseUint has a separate flag for that.
Error rangeError(std::string_view fn, std::string_view num) {
  return numError(fn, num, "value out of range", ErrorKind::InvalidArgument);
}

// Setting this one bit moves only 'A'..'Z' into 'a'..'z'. Other characters may change too but
// never become letters, so comparing the result with a letter or letter range is sound.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores in s (a whole literal, sign included) sit only
// between digits or right after a base prefix.
bool underscoreOK(std::string_view s) {
  // Last character class seen: '^' start, '0' digit or prefix, '_' underscore,
  // '!' anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A prefix counts as a digit, which is what lets "0x_1F" pass. "0_17" has no letter prefix; its
  // leading zero is an ordinary digit.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Only a digit may follow an underscore. In hex that includes a to f, so "0xa_b" passes.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's work on s; errors name fn and quote shown (the whole text the
// caller was given, sign included). *rangeErr tells a range error apart.
Result<uint64_t> parseUint(std::string_view fn, std::string_view s, std::string_view shown, int base,
                           int bits, bool* rangeErr) {
  // Cleared before the first return, so the caller can read the flag after every outcome.
  if (rangeErr) *rangeErr = false;
  const std::string_view s0 = shown;
  if (s.empty()) return syntaxError(fn, s0);
  const std::string_view literal = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" falls through to octal, where
      // x is not a valid digit, while a bare "0" leaves nothing to loop over and yields 0.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return numError(fn, s0, gofmt::Sprintf("invalid base %d", base), ErrorKind::InvalidArgument);
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64)
    return numError(fn, s0, gofmt::Sprintf("invalid bit size %d", bits), ErrorKind::InvalidArgument);

  // Shifting a 64-bit value by 64 is undefined, so the full width takes its limit directly. For 8
  // bits the limit is 255.
  const uint64_t maxVal = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. In base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // Underscores are skipped here and their placement is judged after the loop. With an explicit
    // base they fall through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return syntaxError(fn, s0);
    }
    if (d >= base) return syntaxError(fn, s0);
    if (n >= cutoff) {
      if (rangeErr) *rangeErr = true;
      return rangeError(fn, s0);
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits by now, but adding the digit may still wrap, which shows as n1 < n. The
    // second test enforces narrower widths.
    if (n1 < n || n1 > maxVal) {
      if (rangeErr) *rangeErr = true;
      return rangeError(fn, s0);
    }
    n = n1;
  }
  if (underscores && !underscoreOK(literal)) return syntaxError(fn, s0);
  return n;
}

// Go's time package quotes duration texts its own way: every byte outside
// printable ASCII becomes \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned bytes keep values from 0x80 up positive, so the comparison and the table index work:
  // 0xC3 gives \xc3.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

constexpr uint64_t kOneShl63 = uint64_t{1} << 63;

// The leading decimal digits of s as a number; false on overflow past 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying, so x * 10 plus a digit can't wrap before the exact test that
    // follows.
    if (x > kOneShl63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kOneShl63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading digits of a fraction: value and scale (10^digits kept). Digits
// past what fits are dropped, losing only precision below a nanosecond.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Digits that no longer fit are still consumed, so that s ends up at the unit. The scale grows
    // only with kept digits: "25" gives x = 25, scale = 100.
    if (overflow) continue;
    if (x > (kOneShl63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kOneShl63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Matches the whole unit text, case included. Returns 0 for an unknown unit, which can't clash
// with a real length.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Writes the fraction v/10^prec (".25", trailing zeros and an empty fraction
// left out) in front of buf[w] and returns v/10^prec.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Once a nonzero digit is seen, later zeros are kept. For v = 1500000000 and prec = 9, eight
    // zeros are dropped, ".5" is written and 1 is returned.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
    return false;
  return syntaxError("ParseBool", text);
}

std::string FormatBool(bool v) { return v ? "true" : "false"; }

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  return parseUint("ParseUint", text, text, base, bits, nullptr);
}

Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  constexpr std::string_view fn = "ParseInt";
  if (text.empty()) return syntaxError(fn, text);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  bool rangeErr = false;
  auto un = parseUint(fn, s, text, base, bits, &rangeErr);
  // Bad syntax, base or bit size leaves here, so bits is within 1..64 once its 0 has been
  // replaced, and the shift for cutoff is valid.
  if (!un && !rangeErr) return un.error();
  if (bits == 0) bits = 64;
  if (rangeErr) return rangeError(fn, text);
  // The negative side reaches one further than the positive: with 8 bits cutoff is 128, so "-128"
  // passes and "128" fails.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return rangeError(fn, text);
  if (neg && *un > cutoff) return rangeError(fn, text);
  // The magnitude 1<<63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg) return *un == cutoff ? (bits == 64 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(cutoff))
                                : -static_cast<int64_t>(*un);
  return static_cast<int64_t>(*un);
}

Result<Duration> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return Error("time: invalid duration " + timeQuote(text), errors::ErrorKind::Syntax);
  };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" also need no unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Each pass takes one number with its unit. Units may repeat or come in any order, since passes
  // only add to d.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    const bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t beforeFrac = s.size();
      leadingFraction(s, f, scale);
      post = beforeFrac != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" doesn't.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return Error("time: missing unit in duration " + timeQuote(text), errors::ErrorKind::Syntax);
    // The unit runs up to the next digit or point, so a space becomes part of it and "1 s" fails
    // with the unit " s".
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(u);
    if (unit == 0)
      return Error("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(text),
                   errors::ErrorKind::Syntax);
    // Dividing first keeps the product from wrapping. For hours the largest whole number is
    // 2562047.
    if (v > kOneShl63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOneShl63) return invalid();
    }
    d += v;
    if (d > kOneShl63) return invalid();
  }
  // Only a negative duration may have the magnitude 1<<63, and negating it as int64_t would
  // overflow.
  if (neg) return Duration(d == kOneShl63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(d));
  if (d > kOneShl63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Negating in unsigned arithmetic also works for the minimum, whose magnitude doesn't fit in
  // int64_t.
  if (neg) u = ~u + 1;
  constexpr uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      // The buffer fills backwards, so the last byte of the sign goes in first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    // From one second up, seconds are printed even when zero, and so are minutes once there are
    // hours: "1h0m0s".
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

bool UnderscoreOK(std::string_view literal) { return underscoreOK(literal); }

}  // namespace imgferry::internal::strconv
