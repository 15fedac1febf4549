// Output through user templates, as the --format options of commands use
// them: a format applies to each record of a list, "table ..." formats are
// aligned in columns, and "\t" and "\n" typed as two characters stand for a
// tab and a line break.
//
// A Formatter writes to a borrowed stream that must outlive it. Used by one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/gotemplate/template.h"
#include "internal/gotemplate/value.h"
#include "internal/io/io.h"
#include "pkg/report/tabwriter.h"

namespace imgferry::pkg::report {

// Where a format comes from.
enum Origin : int {
  OriginUnknown = 0,
  OriginBuiltin = 1,  // the command's own format: aligned, not wrapped
  OriginUser = 2,     // --format: applied to each record of the list
};

class Formatter {
 public:
  report::Origin Origin = OriginUnknown;
  bool RenderTable = false;
  bool RenderHeaders = false;

  // A formatter whose template is called name and which writes to out. Its
  // flusher is out's own when out is a Flusher, else one doing nothing.
  Formatter(internal::io::Writer& out, std::string name);
  static std::unique_ptr<Formatter> New(internal::io::Writer& out, std::string name) {
    return std::make_unique<Formatter>(out, std::move(name));
  }
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  // Prepares format text for origin: "table " formats and user formats
  // become a loop over the records (unless the text loops itself); table
  // and built-in formats go through the column aligner. When the prepared
  // text does not parse, the text before normalisation (wrapped the same
  // way) is parsed instead and that parse's error is returned.
  Result<> Parse(report::Origin origin, std::string_view text);

  // Runs the template on data (for user formats a list of records).
  Result<> Execute(const internal::gotemplate::Value& data);

  // Writes what the aligner holds and flushes the stream.
  Result<> Flush();

  // The template text in use.
  const std::string& Text() const { return text_; }

 private:
  internal::io::Writer& out_;
  Flusher* flusher_;  // null: nothing to flush
  internal::gotemplate::Template template_;
  std::string text_;
  std::unique_ptr<TabWriter> aligner_;
};

// Replaces the two-character sequences backslash-t and backslash-n by a tab
// and a newline (for a "table " format also every blank by a tab, the
// prefix removed) and makes the text end with a newline.
std::string NormalizeFormat(std::string_view format);

// format wrapped in "{{range .}}" ... "{{end -}}" unless it already loops
// over the records itself.
std::string EnforceRange(std::string_view format);

// Whether format is a "table " format.
bool IsTable(std::string_view format);

// The functions templates may call besides the language's own: join, json,
// lower, pad, split, title, truncate, upper.
const internal::gotemplate::FuncMap& DefaultFuncs();

}  // namespace imgferry::pkg::report
