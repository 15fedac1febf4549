/*
 * Renders a format string and a list of typed arguments into text in the style of Go's fmt
 * package. SprintfArgs scans the format once, gathers each directive into a Spec, picks an
 * argument and hands both to formatOne, which passes them to formatValue. That function turns the
 * value into text by type and verb and sends most results through pad for width, while
 * formatComposite calls it again for nested elements. Mistakes in the format do not stop the work
 * but leave markers such as %!d(MISSING) in the output. The UTF-8, quoting and float helpers at
 * the end serve these formatters.
 */
#include "internal/gofmt/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace imgferry::internal::gofmt {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// One parsed directive. It is passed down by const reference, and code that needs other flags
// changes a copy, so sibling elements of a list still see the original.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // %+v and %#v: field names and Go syntax. The flags then leave plus and
  // sharp, so that numbers inside print without a sign or a prefix.
  bool plusV = false, sharpV = false;
  // -1 means that no width was given; pad then adds nothing.
  int width = -1;
  // -1 means not given, which differs from 0: "%.0d" prints nothing for zero, while "%d" prints
  // "0".
  int precision = -1;
  char verb = 0;
};

// Appends body to out, filled up to the width. The minus flag is tested before zero, so left
// alignment wins and the fill is then spaces. A body that is already wide enough is written whole,
// never cut.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  if (sp.width < 0) {
    out += body;
    return;
  }
  // Width counts runes, not bytes.
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    // An invalid byte decodes with length 1, so it counts as one rune and the loop still moves on.
    i += DecodeRune(body, i).second;
    ++runes;
  }
  if (runes >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t n = sp.width - runes;
  if (sp.minus) {
    out += body;
    out.append(n, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign or a 0x prefix.
    size_t prefix = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) prefix = 1;
    if (body.size() >= prefix + 2 && body[prefix] == '0' &&
        (body[prefix + 1] == 'x' || body[prefix + 1] == 'X' || body[prefix + 1] == 'o'))
      prefix += 2;
    // For "%06d" and -42 the body has 3 runes, so n is 3: "-" is written first, then "000", then
    // "42", giving "-00042". In the same way "%#08x" of 255 gives "0x0000ff".
    out.append(body.substr(0, prefix));
    out.append(n, '0');
    out.append(body.substr(prefix));
  } else {
    out.append(n, ' ');
    out += body;
  }
}

// Builds sign, prefix and digits, without width. The sign comes apart from the magnitude, so the
// most negative 64-bit value needs no special case. Precision is the least number of digits and
// counts neither sign nor prefix.
std::string integerText(bool negative, uint64_t mag, const Spec& sp, int base, bool upper) {
  std::string digits;
  // The loop below yields no digit for zero, so it is set here.
  if (mag == 0) digits = "0";
  const char* hex = upper ? kHexUpper : kHexLower;
  while (mag > 0) {
    // Digits come out lowest first, hence the insertion at the front. The hex table serves the
    // smaller bases too.
    digits.insert(digits.begin(), hex[mag % base]);
    mag /= base;
  }
  if (sp.precision >= 0) {
    if (sp.precision == 0 && digits == "0") digits.clear();
    // In one step: the precision may be as large as a million.
    if (digits.size() < static_cast<size_t>(sp.precision))
      digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // A leading zero that the precision already supplied is enough: 8 under "%#.4o" becomes "0010"
    // and gets no further 0. The empty test must come first, since precision 0 may have cleared
    // the digits.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string sign;
  if (negative)
    sign = "-";
  else if (sp.plus)
    sign = "+";
  else if (sp.space)
    sign = " ";
  return sign + prefix + digits;
}

// Writes two hex digits per byte. Precision limits the input bytes, not the digits written. For
// "ab", "%x" gives 6162, "% x" gives 61 62, "%#x" gives 0x6162 and "%# x" gives 0x61 0x62.
std::string hexOfBytes(std::string_view s, const Spec& sp, bool upper) {
  const char* hex = upper ? kHexUpper : kHexLower;
  std::string out;
  size_t n = s.size();
  if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < n) n = sp.precision;
  for (size_t i = 0; i < n; ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += upper ? "0X" : "0x";
    // The unsigned type matters: where char is signed, a byte of 0x80 or more would shift to a
    // negative table index.
    unsigned char c = s[i];
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The first precision runes of s (all of it for a negative precision); a
// view into s, so that a long text is not copied on its way to the output.
std::string_view truncateRunes(std::string_view s, int precision) {
  if (precision < 0) return s;
  size_t i = 0;
  // Stepping by whole runes keeps a multi-byte character from being split. Text shorter than the
  // precision ends the loop early and is returned whole.
  for (int n = 0; n < precision && i < s.size(); ++n) i += DecodeRune(s, i).second;
  return s.substr(0, i);
}

// Gives the text of a float without width. NaN and the infinities are answered first, so precision
// does not touch them.
std::string floatText(double f, const Spec& sp, char verb) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string body;
  // Without a precision these verbs print the fewest digits that read back as the same value; the
  // others go through snprintf with a default of 6 places.
  if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.precision < 0) {
    body = FormatFloatShortest(f);
  } else {
    char fmtbuf[16];
    int prec = sp.precision < 0 ? 6 : sp.precision;
    char v = verb == 'v' ? 'g' : verb;
    // Builds the printf format at run time; precision 2 with verb f gives "%.2f".
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, v);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, f);
    body = buf;
  }
  // Negative zero already starts with '-', so it gets no second sign.
  if (sp.plus && body[0] != '-') body = "+" + body;
  return body;
}

// Declared early because the calls form a circle: formatValue reports a wrong verb through
// badVerb, which prints the value through formatOne again.
void formatOne(std::string& out, const Arg& a, const Spec& sp);

std::string bareValue(const Arg& a, const Spec& sp) {
  std::string tmp;
  formatOne(tmp, a, sp);
  return tmp;
}

// Makes the marker for a verb that does not suit the type, such as %!d(string=hi). The value is
// printed with a fresh Spec, so the flags and width of the directive are dropped. The recursion
// ends because formatValue accepts 'v' for every type.
std::string badVerb(const Arg& a, char verb) {
  std::string s = "%!";
  s += verb;
  s += "(";
  if (a.type == Arg::Type::Nil) return s + "<nil>)";
  Spec v;
  v.verb = 'v';
  s += a.goType + "=" + bareValue(a, v) + ")";
  return s;
}

// The text of %U: "U+" and at least four upper-case hexadecimal digits; with
// # also the rune itself in quotes when it is printable.
std::string unicodeText(uint64_t r, const Spec& sp) {
  std::string digits;
  // The test for empty digits makes the loop run once for zero. 0x41 yields "41", which is then
  // filled to "0041".
  for (uint64_t u = r; digits.empty() || u > 0; u /= 16) digits.insert(digits.begin(), kHexUpper[u % 16]);
  size_t prec = sp.precision > 4 ? static_cast<size_t>(sp.precision) : 4;
  if (digits.size() < prec) digits.insert(0, prec - digits.size(), '0');
  std::string s = "U+" + digits;
  // The range test comes before the cast to 32 bits; otherwise 0x100000041 would be cut down to
  // 0x41 and shown as 'A'.
  if (sp.sharp && r <= 0x10FFFF && IsPrint(static_cast<char32_t>(r))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(r));
    s += "'";
  }
  return s;
}

// Elements of lists, maps and records are printed with the verb and flags
// of the whole, one level deeper (depth > 0 changes how nil prints).
void formatValue(std::string& out, const Arg& a, const Spec& sp, int depth);

// Writes brackets and separators itself and leaves the elements to formatValue. Width therefore
// applies to each element and not to the whole: "%3d" of a list of 1 and 2 gives "[  1   2]".
void formatComposite(std::string& out, const Arg& a, const Spec& sp, int depth) {
  const bool goSyntax = sp.sharpV;
  const char* sep = goSyntax ? ", " : " ";
  // Structs are left out here because their case below writes the type name. The nil mark is
  // looked at only in Go syntax.
  if (goSyntax && a.type != Arg::Type::Struct) {
    out += a.goType;
    if (a.nilComposite) {
      out += "(nil)";
      return;
    }
  }
  switch (a.type) {
    case Arg::Type::List:
      out += goSyntax ? '{' : '[';
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out += sep;
        formatValue(out, a.list[i], sp, depth + 1);
      }
      out += goSyntax ? '}' : ']';
      return;
    case Arg::Type::Map:
      out += goSyntax ? "{" : "map[";
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out += sep;
        // Keys sit in names and values in list, paired by index and printed in stored order. The
        // key is wrapped as a string argument, so it follows the same verb and flags as the values
        // and is quoted in Go syntax.
        formatValue(out, Arg(i < a.names.size() ? a.names[i] : std::string()), sp, depth + 1);
        out += ':';
        formatValue(out, a.list[i], sp, depth + 1);
      }
      out += goSyntax ? '}' : ']';
      return;
    case Arg::Type::Struct:
      if (goSyntax) out += a.goType;
      out += '{';
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out += sep;
        // An element without a name is printed as its value alone, even in %+v and %#v.
        if ((sp.plusV || goSyntax) && i < a.names.size() && !a.names[i].empty()) {
          out += a.names[i];
          out += ':';
        }
        formatValue(out, a.list[i], sp, depth + 1);
      }
      out += '}';
      return;
    default:
      return;
  }
}

void formatValue(std::string& out, const Arg& a, const Spec& sp, int depth) {
  char verb = sp.verb;
  // Handled before the switch on type, so %T gives the type name for lists, maps and structs as
  // well instead of descending into them.
  if (verb == 'T') {
    // The conditional yields a temporary string and truncateRunes returns a view into it. That
    // holds only because pad runs within the same full expression; do not store the view in a
    // variable.
    pad(out, truncateRunes(a.type == Arg::Type::Nil && a.goType.empty() ? "<nil>" : a.goType, sp.precision), sp,
        false);
    return;
  }
  switch (a.type) {
    case Arg::Type::Nil:
      if (verb == 'v' && sp.sharpV) {
        // A nil pointer shows its type; an empty interface inside a
        // composite shows as the interface type.
        if (!a.goType.empty())
          pad(out, "(" + a.goType + ")(nil)", sp, false);
        else
          pad(out, depth > 0 ? "interface {}(nil)" : "<nil>", sp, false);
      } else if (verb == 'v' || verb == 'w') {
        pad(out, "<nil>", sp, false);
      } else {
        out += badVerb(a, verb);
      }
      return;
    case Arg::Type::String:
    case Arg::Type::Error:
      switch (verb) {
        case 'v':
          // Only strings are quoted under %#v; an error falls through and prints its plain text.
          if (sp.sharpV && a.type == Arg::Type::String) {
            pad(out, Quote(a.text()), sp, false);
            return;
          }
          [[fallthrough]];
        case 's':
        case 'w':
          pad(out, truncateRunes(a.text(), sp.precision), sp, false);
          return;
        case 'q': {
          std::string s(truncateRunes(a.text(), sp.precision));
          // With # the text goes in backquotes, where nothing can be escaped. A backquote, an
          // invalid byte or an unprintable rune other than tab thus forces the normal quoted form.
          if (sp.sharp && s.find('`') == std::string::npos) {
            bool ok = true;
            for (size_t i = 0; i < s.size();) {
              auto [r, n] = DecodeRune(s, i);
              // Length 1 marks an invalid byte. A real U+FFFD in the text decodes with length 3
              // and is accepted.
              if ((r == 0xFFFD && n == 1) || (!IsPrint(r) && r != '\t')) ok = false;
              i += n;
            }
            if (ok) {
              pad(out, "`" + s + "`", sp, false);
              return;
            }
          }
          pad(out, sp.plus ? QuoteToASCII(s) : Quote(s), sp, false);
          return;
        }
        case 'x':
        case 'X':
          // Takes the text uncut, because hexOfBytes applies the precision itself, in bytes and
          // not in runes.
          pad(out, hexOfBytes(a.text(), sp, verb == 'X'), sp, false);
          return;
        default:
          out += badVerb(a, verb);
          return;
      }
    case Arg::Type::Bool:
      if (verb == 'v' || verb == 't') {
        pad(out, a.b ? "true" : "false", sp, false);
      } else {
        out += badVerb(a, verb);
      }
      return;
    case Arg::Type::Int:
    case Arg::Type::Uint: {
      bool neg = a.type == Arg::Type::Int && a.i < 0;
      // Negation is done in unsigned arithmetic, where it wraps. For the smallest int64 this gives
      // 2^63, while negating the signed value would overflow.
      uint64_t mag = a.type == Arg::Type::Uint ? a.u : (neg ? uint64_t(0) - uint64_t(a.i) : uint64_t(a.i));
      switch (verb) {
        case 'v':
          if (sp.sharpV && a.type == Arg::Type::Uint) {
            // Go syntax for unsigned numbers is hexadecimal.
            Spec s = sp;
            s.sharp = true;
            // The copy with sharp set is only for integerText, which needs it to write 0x; the
            // number 255 prints as 0xff.
            pad(out, integerText(false, mag, s, 16, false), sp, true);
            return;
          }
          [[fallthrough]];
        case 'd':
          pad(out, integerText(neg, mag, sp, 10, false), sp, true);
          return;
        case 'x':
        case 'X':
          pad(out, integerText(neg, mag, sp, 16, verb == 'X'), sp, true);
          return;
        case 'o':
          pad(out, integerText(neg, mag, sp, 8, false), sp, true);
          return;
        case 'O': {
          // Always with the 0o prefix, after the sign (and after a 0 that #
          // asks for, as Go writes it).
          std::string body = integerText(neg, mag, sp, 8, false);
          size_t signLen = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
          body.insert(signLen, "0o");
          pad(out, body, sp, true);
          return;
        }
        case 'b':
          pad(out, integerText(neg, mag, sp, 2, false), sp, true);
          return;
        case 'c': {
          std::string r;
          AppendRune(r, static_cast<char32_t>(mag));
          pad(out, r, sp, false);
          return;
        }
        case 'q':
          pad(out, QuoteRune(static_cast<char32_t>(mag)), sp, false);
          return;
        case 'U': {
          // A negative number is taken as its 64-bit two's complement.
          uint64_t u = a.type == Arg::Type::Uint ? a.u : static_cast<uint64_t>(a.i);
          Spec s = sp;
          s.zero = false;
          pad(out, unicodeText(u, sp), s, false);
          return;
        }
        default:
          out += badVerb(a, verb);
          return;
      }
    }
    case Arg::Type::Float:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          // F and f print alike: C's two forms differ only for infinity and NaN, which floatText
          // returns before it reaches snprintf.
          pad(out, floatText(a.f, sp, verb == 'F' ? 'f' : verb), sp, true);
          return;
        default:
          out += badVerb(a, verb);
          return;
      }
    case Arg::Type::List:
    case Arg::Type::Map:
    case Arg::Type::Struct:
      formatComposite(out, a, sp, depth);
      return;
  }
}

// Entry point for a whole argument: depth 0 makes an untyped nil print as <nil> under %#v, not as
// interface {}(nil).
void formatOne(std::string& out, const Arg& a, const Spec& sp) { formatValue(out, a, sp, 0); }
// A width or precision given as an argument ("%*d"): an integer of at most a
// million either way, as in Go. Anything else is a bad width or precision;
// a format must not be able to ask for gigabytes of padding.
std::optional<int> intFromArg(const Arg& a) {
  constexpr int64_t kMax = 1000000;
  if (a.type == Arg::Type::Int && a.i >= -kMax && a.i <= kMax) return static_cast<int>(a.i);
  if (a.type == Arg::Type::Uint && a.u <= static_cast<uint64_t>(kMax)) return static_cast<int>(a.u);
  return std::nullopt;
}

// Text for one entry of the EXTRA list, printed with plain %v whatever directives came before.
std::string argTypeAndValue(const Arg& a) {
  if (a.type == Arg::Type::Nil) return "<nil>";
  Spec v;
  v.verb = 'v';
  return a.goType + "=" + bareValue(a, v);
}

}  // namespace

// The limit bounds the work, not the exact length: it is checked between directives, so the result
// may run past it. If wrapped is given, it receives the argument indexes of the errors printed
// with %w, in the order of the directives.
std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args, std::vector<size_t>* wrapped,
                        size_t limit) {
  std::string out;
  size_t expected = format.size() + 16 * args.size();
  for (const Arg& a : args) expected += a.text().size();
  // The estimate only saves reallocations. The test for SIZE_MAX keeps limit + 1 from wrapping to
  // 0.
  out.reserve(std::min(expected, limit == SIZE_MAX ? expected : limit + 1));
  size_t argNum = 0;
  bool reordered = false;
  bool goodArgNum = true;
  size_t i = 0;
  const size_t end = format.size();

  // Parses an explicit index "[n]" at format[i]; on success sets argNum.
  auto parseIndex = [&]() {
    // Returns with nothing changed when no index stands here, so the parser can call this at each
    // place where one is allowed.
    if (i >= end || format[i] != '[') return;
    // One explicit index anywhere turns off the EXTRA report at the end, since leftover arguments
    // can no longer be told from the position alone.
    reordered = true;
    size_t close = format.find(']', i);
    if (close == std::string_view::npos) {
      goodArgNum = false;
      i = end;
      return;
    }
    int n = 0;
    auto res = std::from_chars(format.data() + i + 1, format.data() + close, n);
    // The number must fill the whole bracket and lie between 1 and the argument count. Otherwise
    // argNum keeps its value and the directive ends as BADINDEX.
    if (res.ec != std::errc() || res.ptr != format.data() + close || n < 1 ||
        static_cast<size_t>(n) > args.size()) {
      goodArgNum = false;
    } else {
      argNum = n - 1;
    }
    i = close + 1;
  };

  while (i < end && out.size() <= limit) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '-') {
        sp.minus = true;
        // A '0' flag has no effect together with '-', in whichever order the two appear: here it
        // is cleared, and below it is not set once minus is on.
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    // Reset for each directive, so that one bad index does not spoil those that follow.
    goodArgNum = true;
    parseIndex();
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      // The width uses up an argument of its own, even when that argument is missing or
      // unsuitable; the value is then taken from the next position.
      std::optional<int> w = argNum < args.size() ? intFromArg(args[argNum]) : std::nullopt;
      if (w) {
        sp.width = *w;
        // A negative width argument means left alignment: -5 acts like "%-5d". The range check in
        // intFromArg makes the negation free of overflow.
        if (sp.width < 0) {
          sp.minus = true;
          sp.width = -sp.width;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argNum;
    } else {
      int w = 0;
      bool any = false;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        w = w * 10 + (format[i] - '0');
        // Clamping after each digit keeps the next multiplication well inside int, however long
        // the digit run is.
        if (w > 1000000) w = 1000000;
        ++i;
        any = true;
      }
      if (any) sp.width = w;
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      parseIndex();
      if (i < end && format[i] == '*') {
        ++i;
        std::optional<int> p = argNum < args.size() ? intFromArg(args[argNum]) : std::nullopt;
        // Unlike a width, a negative precision has no meaning of its own and is reported as bad.
        if (p && *p >= 0) {
          sp.precision = *p;
        } else {
          out += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        // A dot without digits leaves 0, so "%.f" means precision 0 and not the default.
        int p = 0;
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          p = p * 10 + (format[i] - '0');
          if (p > 1000000) p = 1000000;
          ++i;
        }
        sp.precision = p;
      }
    }
    // The index before the verb picks the value. In "%[2]*[1]d" with 12 and 6, the first index
    // makes 6 the width, and this call goes back to 12, giving "    12".
    parseIndex();
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto [verbRune, verbLen] = DecodeRune(format, i);
    i += verbLen;
    // Tested before the argument checks: "%%" needs no argument and must not report one as
    // missing.
    if (verbRune == '%') {
      out += '%';
      continue;
    }
    if (!goodArgNum) {
      out += "%!";
      AppendRune(out, verbRune);
      out += "(BADINDEX)";
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      AppendRune(out, verbRune);
      out += "(MISSING)";
      continue;
    }
    sp.verb = verbRune < 0x80 ? static_cast<char>(verbRune) : '?';
    if (sp.verb == 'v') {
      // Moves the flags out of sharp and plus, so that under %+v a nested number prints as 5 and
      // not as +5.
      sp.sharpV = std::exchange(sp.sharp, false);
      sp.plusV = std::exchange(sp.plus, false);
    }
    const Arg& a = args[argNum];
    if (sp.verb == 'w') {
      // Only errors may be wrapped; another type gets the bad-verb marker but still uses up its
      // argument. Without a wrapped list an error prints its text all the same.
      if (wrapped && a.type == Arg::Type::Error) {
        wrapped->push_back(argNum);
      } else if (a.type != Arg::Type::Error) {
        out += badVerb(a, 'w');
        ++argNum;
        continue;
      }
    }
    formatOne(out, a, sp);
    ++argNum;
  }

  if (out.size() > limit) return out;
  // Reports arguments that no directive used: "%d" with 1 and the string a, of type string, gives
  // "1%!(EXTRA string=a)". A directive that broke off with NOVERB also ends up here.
  if (!reordered && argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size() && out.size() <= limit; ++k) {
      if (k > argNum) out += ", ";
      out += argTypeAndValue(args[k]);
    }
    out += ")";
  }
  return out;
}

// Decodes one UTF-8 rune at pos and returns it with its length in bytes. An invalid sequence gives
// U+FFFD with length 1, the end of the text length 0. Callers must keep pos within the text, since
// the remaining size is unsigned; while bytes remain, the length is at least 1, so their loops
// end.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  if (n == 0) return {0xFFFD, 0};
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  // Checks the bounds before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {char32_t(c & 0x1F) << 6 | (p[1] & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC. The test below rejects overlong
      // forms and surrogates.
      char32_t r = char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                   (p[3] & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {0xFFFD, 1};
}

// Appends r as UTF-8. Surrogates and values past 0x10FFFF become U+FFFD first, so the bytes added
// always form a valid sequence. U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decides by ranges which runes quoted text may show as they are; the rest are escaped. Of the
// space characters only U+0020 passes.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  // Format characters (Cf).
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x890 || r == 0x891 ||
      r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
      (r >= 0xE0020 && r <= 0xE007F))
    return false;
  // Separators other than U+0020.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
      r == 0x205F || r == 0x3000)
    return false;
  // Private use.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Non-characters.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  // Unassigned tail of the planes we cannot enumerate here.
  if (r >= 0x323B0 && r < 0xE0000) return false;
  // Whatever no rule above excludes counts as printable.
  return true;
}

namespace {

void appendEscapedRune(std::string& out, char32_t r, bool asciiOnly) {
  // Comes before the printable test, which both characters would pass, leaving them unescaped.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

std::string quoteWith(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // The length tells an invalid byte from a real U+FFFD, which takes three bytes and is handled
    // as a normal rune.
    if (r == 0xFFFD && n == 1) {
      // An invalid byte: Go writes it as \x with two lower-case digits.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    appendEscapedRune(out, r, asciiOnly);
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return quoteWith(s, false); }
std::string QuoteToASCII(std::string_view s) { return quoteWith(s, true); }

// Writes the rune in single quotes. Both quote characters are handled here, because the shared
// helper escapes the double quote, which needs no escape here, and would leave the single one
// bare.
std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  if (r == '\'') {
    out += "\\'";
  } else if (r == '"') {
    out += '"';
  } else {
    appendEscapedRune(out, r, false);
  }
  out += "'";
  return out;
}

std::string FormatFloatShortest(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then Go's choice between
  // %e and %f: with the shortest precision the exponent form is used when
  // exp < -4 || exp >= 6, so 1e6 prints as "1e+06" and 100000 as "100000".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  // stoi accepts the sign and leading zeros of an exponent such as "+03".
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // Without the point the mantissa is a plain run of digits, and exp alone tells where the point
  // belongs.
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e-07.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00012 the digits are "12" and exp is -4, so three zeros follow "0.".
    out.append(-exp - 1, '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // A whole number: 100000 has the single digit "1" and exp 5, so five zeros are added.
    out += digits;
    out.append(exp + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1234.5 has "12345" and exp 3, so four digits stand before
    // it.
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

}  // namespace imgferry::internal::gofmt
