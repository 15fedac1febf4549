// Text templates in the language users of Go-style tools write for output
// formats ("{{.Name}}\t{{range .RepoTags}}{{.}} {{end}}"): text with actions
// in {{ }}, pipelines, variables, if/else, range, with, define/template/block,
// comments, trim markers and the usual built-in functions (and, or, not, len,
// index, slice, print, printf, println, eq, ne, lt, le, gt, ge, html, js,
// urlquery, call).
//
// Output matches what such tools print for the same template and data, and
// errors have their shape:
//   template: NAME:1: unexpected "}" in operand
//   template: NAME:1:2: executing "NAME" at <.Foo>: can't evaluate field Foo in type T
//
// Hostile templates are safe: nesting is bounded, execution streams its
// output, nothing is copied per iteration of a range, and neither the output
// nor any value made on the way may exceed kMaxOutputSize.
//
// A parsed Template is immutable; Execute may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/gotemplate/value.h"
#include "internal/io/io.h"

namespace imgferry::internal::gotemplate {

// The most bytes one execution may write, and the most text one value made
// while it runs (a function's result) may hold. A template is a short text
// typed by a user; without a bound a few of its characters could ask for
// gigabytes. Going beyond it fails the execution with a TooLarge error.
inline constexpr size_t kMaxOutputSize = size_t{64} << 20;

// What one item of a list costs besides its text, when a list is measured
// against kMaxOutputSize.
inline constexpr size_t kListItemCost = 256;

// For functions registered with a template that build big values: fails
// with a TooLarge error ("result exceeds the limit of ... bytes") when a
// value of that many bytes of text, and that many list items, would exceed
// kMaxOutputSize. The engine checks every result again after the call.
Result<> CheckValueSize(size_t bytes, size_t items = 0);

// The type a function parameter wants. The engine checks and converts each
// argument before the call and reports a mismatch as the template language
// does ("wrong type for value; expected string; got int").
enum class Param {
  Any,     // anything; nil and missing values arrive as Value::Nil()
  String,
  Int,     // Int values and integer constants (Uint values that fit)
  Float,   // Float values and number constants
  Bool,
  List,    // a list, or nil of a list type (passed as an empty list)
};

// A function callable from templates by name.
struct Function {
  std::vector<Param> Params;        // the fixed parameters
  std::optional<Param> Variadic;    // set when more arguments of this type may follow
  FuncBody Call;                    // an error is reported as "error calling NAME: ..."
};

using FuncMap = std::map<std::string, Function, std::less<>>;

class Template {
 public:
  explicit Template(std::string name);

  const std::string& Name() const { return name_; }

  // Adds functions; must come before Parse, which checks every name used.
  // A function of the same name as a built-in one replaces it.
  Template& Funcs(const FuncMap& funcs);

  // Parses text, replacing what an earlier Parse produced. Errors are Syntax
  // errors such as "template: NAME:1: function \"foo\" not defined".
  Result<> Parse(std::string_view text);

  // Runs the template on data, writing to w as output is produced. Errors
  // name the position and the failing expression; a failure of w is
  // returned as it is.
  Result<> Execute(io::Writer& w, const Value& data) const;
  Result<std::string> ExecuteToString(const Value& data) const;

  // Runs the template defined (with {{define}} or {{block}}) under name.
  Result<> ExecuteTemplate(io::Writer& w, std::string_view name, const Value& data) const;

  struct Tree;  // the parsed form; opaque to users

 private:
  std::string name_;
  std::shared_ptr<FuncMap> funcs_;
  std::shared_ptr<const Tree> tree_;
};

// The escaping functions behind the html, js and urlquery built-ins. With a
// limit, escaping stops once the text grows beyond it (the result is then
// longer than limit, by at most one escape).
std::string HTMLEscapeString(std::string_view s, size_t limit = SIZE_MAX);
std::string JSEscapeString(std::string_view s, size_t limit = SIZE_MAX);
std::string QueryEscape(std::string_view s, size_t limit = SIZE_MAX);

}  // namespace imgferry::internal::gotemplate
