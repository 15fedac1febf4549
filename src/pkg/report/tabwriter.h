// A column aligner for tab-separated text, as Go programs print tables: each
// '\t' ends a cell, each '\n' ends a line, and the cells of one column across
// consecutive lines (a column block) are padded to the same width, at least
// minWidth and at least the widest cell plus padding. The last cell of a
// line is never part of a column, so a line without tabs ends every block.
// Text between two 0xFF bytes is escaped: tabs and newlines in it belong to
// the cell; with StripEscape the 0xFF bytes are not written.
//
// Output is held until a line ends all column blocks, or until Flush.
// Used by one thread at a time; the target is borrowed and must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::pkg::report {

// A writer that can push buffered output on.
class Flusher {
 public:
  Flusher() = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  virtual ~Flusher() = default;
  virtual Result<> Flush() = 0;
};

class TabWriter final : public internal::io::Writer, public Flusher {
 public:
  static constexpr unsigned StripEscape = 1;
  static constexpr char Escape = '\xff';

  // tabWidth only matters when padChar is '\t' (padding is then done with
  // tabs, each counting as tabWidth columns).
  TabWriter(internal::io::Writer& out, int minWidth, int tabWidth, int padding, char padChar, unsigned flags);

  Result<> Write(std::span<const std::byte> data) override;
  // Aligns and writes everything buffered, an unfinished last line included.
  Result<> Flush() override;
  Result<> Close() override { return Flush(); }

 private:
  struct cell {
    size_t size = 0;   // bytes of text
    size_t width = 0;  // characters of text
    bool htab = false; // ended by a tab
  };

  void append(std::string_view text);
  void updateWidth();
  size_t terminateCell(bool htab);
  void endEscape();
  Result<> flushAll();
  size_t format(std::string& out, size_t pos, size_t line0, size_t line1);
  size_t writeLines(std::string& out, size_t pos, size_t line0, size_t line1);
  void writePadding(std::string& out, size_t textWidth, size_t cellWidth) const;
  void reset();

  internal::io::Writer& out_;
  size_t minWidth_;
  size_t tabWidth_;
  size_t padding_;
  char padChar_;
  unsigned flags_;

  std::string buf_;               // the text of all buffered cells
  size_t pos_ = 0;                // buf_ up to here is counted in cell_.width
  cell cell_;                     // the cell being collected
  bool inEscape_ = false;
  std::vector<std::vector<cell>> lines_;
  std::vector<size_t> widths_;    // column widths while formatting
};

}  // namespace imgferry::pkg::report
