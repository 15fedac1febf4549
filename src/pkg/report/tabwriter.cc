#include "pkg/report/tabwriter.h"

#include <algorithm>

namespace imgferry::pkg::report {

namespace {

// Characters, not bytes, decide the width: count every byte that does not
// continue a UTF-8 sequence.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

}  // namespace

TabWriter::TabWriter(internal::io::Writer& out, int minWidth, int tabWidth, int padding, char padChar,
                     unsigned flags)
    : out_(out),
      minWidth_(static_cast<size_t>(std::max(minWidth, 0))),
      tabWidth_(static_cast<size_t>(std::max(tabWidth, 0))),
      padding_(static_cast<size_t>(std::max(padding, 0))),
      padChar_(padChar),
      flags_(flags) {
  reset();
}

void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = cell{};
  inEscape_ = false;
  lines_.clear();
  lines_.emplace_back();
  widths_.clear();
}

void TabWriter::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void TabWriter::updateWidth() {
  cell_.width += charCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t TabWriter::terminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = cell{};
  return lines_.back().size();
}

void TabWriter::endEscape() {
  updateWidth();
  // Kept escape bytes are written but take no room.
  if (!(flags_ & StripEscape)) cell_.width -= std::min<size_t>(cell_.width, 2);
  inEscape_ = false;
}

Result<> TabWriter::Write(std::span<const std::byte> data) {
  const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  size_t n = 0;  // s up to here has been taken
  for (size_t i = 0; i < s.size(); i++) {
    const char ch = s[i];
    if (!inEscape_) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          append(s.substr(n, i - n));
          updateWidth();
          n = i + 1;
          const size_t ncells = terminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            lines_.emplace_back();
            // A line of one cell ends every column block, so nothing
            // buffered can change any more.
            if (ch == '\f' || ncells == 1) RETURN_IF_ERROR(flushAll());
          }
          break;
        }
        case Escape:
          append(s.substr(n, i - n));
          updateWidth();
          n = i;
          if (flags_ & StripEscape) n++;
          inEscape_ = true;
          break;
        default:
          break;
      }
    } else if (ch == Escape) {
      const size_t j = (flags_ & StripEscape) ? i : i + 1;
      append(s.substr(n, j - n));
      n = i + 1;
      endEscape();
    }
  }
  append(s.substr(n));
  return Ok();
}

Result<> TabWriter::Flush() {
  if (cell_.size > 0) {
    if (inEscape_) endEscape();
    terminateCell(false);
  }
  return flushAll();
}

Result<> TabWriter::flushAll() {
  std::string out;
  format(out, 0, 0, lines_.size());
  reset();
  if (out.empty()) return Ok();
  return out_.Write(internal::io::AsBytes(out));
}

size_t TabWriter::format(std::string& out, size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; cur++) {
    if (column + 1 >= lines_[cur].size()) continue;
    // This line has a cell in this column: a column block starts here.
    pos = writeLines(out, pos, line0, cur);
    line0 = cur;
    size_t width = minWidth_;
    for (; cur < line1; cur++) {
      const auto& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    pos = format(out, pos, line0, cur);
    widths_.pop_back();
    line0 = cur;
    // The loop's increment skips the line that ended the block; it has no
    // cell in this column, so there is nothing to start there.
  }
  return writeLines(out, pos, line0, line1);
}

size_t TabWriter::writeLines(std::string& out, size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const cell& c = line[j];
      if (c.size > 0) {
        out.append(buf_, pos, c.size);
        pos += c.size;
      }
      if (j < widths_.size()) writePadding(out, c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The unfinished last line: whatever text is still pending.
      out.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      out.push_back('\n');
    }
  }
  return pos;
}

void TabWriter::writePadding(std::string& out, size_t textWidth, size_t cellWidth) const {
  if (padChar_ == '\t') {
    // Tabs: round the cell up to whole tab stops.
    if (tabWidth_ == 0) return;
    cellWidth = (cellWidth + tabWidth_ - 1) / tabWidth_ * tabWidth_;
    const size_t n = cellWidth > textWidth ? cellWidth - textWidth : 0;
    out.append((n + tabWidth_ - 1) / tabWidth_, '\t');
    return;
  }
  if (cellWidth > textWidth) out.append(cellWidth - textWidth, padChar_);
}

}  // namespace imgferry::pkg::report
