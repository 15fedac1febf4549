// Text formatting with the verbs of the Go language's fmt package, so that
// messages can be written exactly as users of the tool know them:
// %s %v %+v %#v %T %d %q %t %x %X %#x %o %O %b %c %U %e %f %g %%, flags
// (- + # 0 space), width and precision, and explicit argument indexes
// (%[1]s). Lists, maps and records print their elements with the verb, as
// Go prints slices, maps and structs.
//
// Also: Quote, the double-quoted form of Go's strconv.Quote.
//
// Everything here is pure and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace imgferry::internal::gofmt {

template <class T>
concept ErrorLike = requires(const T& e) {
  typename T::is_error_tag;
  { e.Text() } -> std::convertible_to<std::string>;
};

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One operand of a format. Built implicitly from the usual value types.
struct Arg {
  enum class Type { String, Int, Uint, Float, Bool, Error, List, Map, Struct, Nil };
  Type type = Type::Nil;
  std::string str;           // String, Error (its text)
  int64_t i = 0;             // Int
  uint64_t u = 0;            // Uint
  double f = 0;              // Float
  bool b = false;            // Bool
  const void* error = nullptr;  // Error: the original error object, for %w
  std::vector<Arg> list;     // List; Map and Struct: the values
  std::vector<std::string> names;  // Map: the keys (sorted); Struct: the field names
  bool nilComposite = false;  // List, Map: a nil slice or map ("[]string(nil)" under %#v)
  std::string goType;        // type name used by %T, %#v and bad-verb reports; empty
                             // for Nil: an interface holding nothing
  const std::string* borrowed = nullptr;  // String: the caller's text, used instead of str

  // The text of a String or Error.
  std::string_view text() const { return borrowed ? std::string_view(*borrowed) : std::string_view(str); }
  // A String operand that refers to s instead of copying it; s must outlive
  // the formatting.
  static Arg Borrow(const std::string& s) {
    Arg a;
    a.type = Type::String;
    a.borrowed = &s;
    a.goType = "string";
    return a;
  }

  Arg() = default;
  Arg(const char* s) : type(Type::String), str(s ? s : ""), goType("string") {}
  Arg(std::string_view s) : type(Type::String), str(s), goType("string") {}
  Arg(const std::string& s) : type(Type::String), str(s), goType("string") {}
  Arg(bool v) : type(Type::Bool), b(v), goType("bool") {}
  Arg(double v) : type(Type::Float), f(v), goType("float64") {}
  Arg(float v) : type(Type::Float), f(v), goType("float64") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      type = Type::Int;
      i = v;
      goType = "int";
    } else {
      type = Type::Uint;
      u = v;
      goType = "uint";
    }
  }
  template <ErrorLike E>
  Arg(const E& e) : type(Type::Error), str(e.Text()), error(&e), goType("error") {}
  template <Stringer S>
    requires(!ErrorLike<S>)
  Arg(const S& s) : type(Type::String), str(s.String()), goType("string") {}
  template <class T>
  Arg(const std::vector<T>& v) : type(Type::List), goType("[]") {
    for (const auto& e : v) list.emplace_back(e);
    goType += list.empty() ? std::string("string") : list.front().goType;
  }
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
};

// Formats args by format. When wrapped is not null, the indexes of the
// operands consumed by %w are appended to it (%w prints like %v). Once the
// text grows beyond limit bytes, formatting stops and the text so far is
// returned: a result longer than limit means "too large" (it overshoots by
// at most one operand's text).
std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args,
                        std::vector<size_t>* wrapped = nullptr, size_t limit = SIZE_MAX);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, std::vector<Arg>{Arg(args)...});
}

// The double-quoted Go literal for s, as strconv.Quote writes it: the short
// escapes (\a \b \f \n \r \t \v \\ \"), \xNN for bytes that are not valid
// UTF-8, \uXXXX or \UXXXXXXXX for non-printable runes; printable runes,
// non-ASCII ones included, stay as they are.
std::string Quote(std::string_view s);

// Like Quote, but every non-ASCII rune is escaped (strconv.QuoteToASCII).
std::string QuoteToASCII(std::string_view s);

// The single-quoted Go literal for a rune (strconv.QuoteRune).
std::string QuoteRune(char32_t r);

// Go's unicode.IsPrint, close enough for quoting: letters, marks, numbers,
// punctuation, symbols and the ASCII space are printable; controls, format
// characters, separators other than U+0020, surrogates, private use and
// non-characters are not.
bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at s[pos]. Returns the rune and its length;
// invalid input gives U+FFFD with length 1 (as Go's utf8.DecodeRuneInString).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Go's %v form of a float64 (strconv.FormatFloat(f, 'g', -1, 64)).
std::string FormatFloatShortest(double f);

}  // namespace imgferry::internal::gofmt
