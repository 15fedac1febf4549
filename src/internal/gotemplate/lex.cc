// The lexer: text outside actions is one item; inside actions it yields
// operands, punctuation and spaces. Trim markers ("{{- " and " -}}") remove
// the white space next to the action here, so the parser never sees them.
#include <algorithm>

#include "internal/gofmt/gofmt.h"
#include "internal/gotemplate/parse.h"

namespace imgferry::internal::gotemplate::parse {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr char kTrimMarker = '-';
constexpr size_t kTrimMarkerLen = 2;  // the marker and the space beside it
// Larger than any Unicode code point, so it cannot be mistaken for a rune read from the input.
constexpr char32_t kEOF = 0xFFFFFFFF;

bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool isAlphaNumeric(char32_t r) {
  if (r == '_') return true;
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Letters and digits outside ASCII: everything printable that is not
  // obviously punctuation is close enough for identifiers.
  return r != kEOF && r != 0xFFFD && gofmt::IsPrint(r) && !(r >= 0x2000 && r <= 0x206F) &&
         !(r >= 0x3000 && r <= 0x303F);
}

// Expects the text just after "{{". The space is required, so "{{-3}}" is the number -3 while "{{-
// 3}}" trims.
bool hasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == kTrimMarker && isSpace(static_cast<unsigned char>(s[1]));
}

// Checks the space and '-' but not what follows; callers must still look for "}}" behind them, or
// " -3" would count as a marker.
bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && isSpace(static_cast<unsigned char>(s[0])) && s[1] == kTrimMarker;
}

size_t rightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isSpace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.size() - n;
}

size_t leftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isSpace(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// "U+0041 'A'", as Go's %#U.
std::string runeName(char32_t r) {
  std::string s = gofmt::Sprintf("U+%04X", static_cast<uint64_t>(r));
  if (gofmt::IsPrint(r)) {
    s += " '";
    gofmt::AppendRune(s, r);
    s += "'";
  }
  return s;
}

// Built on the first call and shared afterwards. The keys are views of string literals, so they
// stay valid for the whole run.
const std::map<std::string_view, ItemType>& keywords() {
  static const std::map<std::string_view, ItemType> k = {
      {".", ItemType::Dot},          {"block", ItemType::Block},       {"break", ItemType::Break},
      {"continue", ItemType::Continue}, {"define", ItemType::Define},  {"else", ItemType::Else},
      {"end", ItemType::End},        {"if", ItemType::If},             {"range", ItemType::Range},
      {"nil", ItemType::Nil},        {"template", ItemType::Template}, {"with", ItemType::With},
  };
  return k;
}

// Holds a view of the input, which must outlive Run. The items copy their text, so they may be
// kept after the input is gone.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // Runs one state at a time until one sets done_. Both ways of ending, lexEOF and errorf, append
  // an item first, so the result is never empty and its last item is Eof or Error.
  std::vector<Item> Run() {
    State state = &Lexer::lexText;
    while (state.fn && !done_) state = (this->*(state.fn))();
    return std::move(items_);
  }

 private:
  // A state returns the next state (wrapped in a struct, as a function
  // cannot return its own type); null ends lexing.
  struct State;
  using Fn = State (Lexer::*)();
  // The implicit constructors let a state end with "return &Lexer::lexText;" or "return nullptr;".
  struct State {
    Fn fn = nullptr;
    State() = default;
    State(Fn f) : fn(f) {}
    State(std::nullptr_t) {}
  };

  // Newlines are counted here as they are read. Code that moves pos_ directly must count them
  // itself, or through ignore().
  char32_t next() {
    if (pos_ >= input_.size()) {
      // This flag is never cleared. Reading at the end moves nothing, so the backup() that follows
      // must move nothing either.
      atEOF_ = true;
      return kEOF;
    }
    auto [r, n] = gofmt::DecodeRune(input_, pos_);
    pos_ += n;
    if (r == '\n') ++line_;
    return r;
  }
  char32_t peek() {
    char32_t r = next();
    backup();
    return r;
  }
  // Steps back over the rune before pos_ (never past the end of input once
  // it was reached: then there is nothing left to read again).
  void backup() {
    if (atEOF_ || pos_ == 0) return;
    // Walks back over at most three UTF-8 continuation bytes to find the start of the rune. For
    // the two-byte "é" ending at pos_ 2, j goes from 1 to 0 and decoding there gives n = 2.
    size_t j = pos_ - 1;
    while (j > 0 && pos_ - j < 4 && (static_cast<unsigned char>(input_[j]) & 0xC0) == 0x80) --j;
    auto [r, n] = gofmt::DecodeRune(input_, j);
    // If the rune decoded at j does not end exactly at pos_, the bytes were not one valid rune, so
    // step back a single byte.
    if (j + n != pos_) n = 1;
    pos_ -= n;
    if (n == 1 && input_[pos_] == '\n') --line_;
    (void)r;
  }
  bool accept(std::string_view valid) {
    char32_t r = next();
    // The check for ASCII comes before the cast because the cast drops the high bits: U+0130 would
    // become 0x30 and pass for the digit '0'.
    if (r != kEOF && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    backup();
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (accept(valid)) {
    }
  }

  // Cuts start_..pos_ out as an item, labelled with the line where it began, then starts the next
  // item at pos_. line_ must already include the newlines of this text.
  Item thisItem(ItemType t) {
    Item i{t, start_, std::string(input_.substr(start_, pos_ - start_)), startLine_};
    start_ = pos_;
    startLine_ = line_;
    return i;
  }
  State emitItem(Item i, Fn then) {
    items_.push_back(std::move(i));
    return then;
  }
  State emit(ItemType t, Fn then) { return emitItem(thisItem(t), then); }
  // Drops start_..pos_ and counts its newlines. Use it after moving pos_ directly; after next()
  // the same newlines would be counted twice.
  void ignore() {
    line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
    start_ = pos_;
    startLine_ = line_;
  }
  // The message takes the place of the item's text, and the position is that of the unfinished
  // item, not of the rune that failed.
  State errorf(std::string msg) {
    items_.push_back(Item{ItemType::Error, start_, std::move(msg), startLine_});
    done_ = true;
    return nullptr;
  }

  // Looks ahead without moving pos_. The first value says whether the action ends here, the second
  // whether it ends with a trim marker.
  std::pair<bool, bool> atRightDelim() const {
    std::string_view rest = input_.substr(pos_);
    if (hasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) return {true, true};
    if (rest.starts_with(kRightDelim)) return {true, false};
    return {false, false};
  }

  // Tells whether a word, field or variable may end here. '=' is not in the list, so "$x:=1" is
  // accepted but "$x=1" needs a space before the '='. The space of " -}}" is covered by isSpace.
  bool atTerminator() {
    char32_t r = peek();
    if (isSpace(r)) return true;
    switch (r) {
      case kEOF:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        break;
    }
    return input_.substr(pos_).starts_with(kRightDelim);
  }

  State lexText() {
    size_t x = input_.find(kLeftDelim, pos_);
    if (x != std::string_view::npos) {
      if (x > pos_) {
        pos_ = x;
        // For "ab  {{- x}}" the text before the delimiter is "ab  ", trimLength is 2, the item
        // becomes "ab", and the two spaces are dropped by ignore() below.
        size_t trimLength = 0;
        size_t delimEnd = pos_ + kLeftDelim.size();
        if (hasLeftTrimMarker(input_.substr(delimEnd)))
          trimLength = rightTrimLength(input_.substr(start_, pos_ - start_));
        pos_ -= trimLength;
        // Must run before thisItem, which copies line_ as the starting line of whatever comes
        // next.
        line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
        Item i = thisItem(ItemType::Text);
        pos_ += trimLength;
        ignore();
        // Text that was all white space and got trimmed away produces no item; lexing goes
        // straight on to the delimiter.
        if (!i.val.empty()) return emitItem(std::move(i), &Lexer::lexLeftDelim);
      }
      return &Lexer::lexLeftDelim;
    }
    pos_ = input_.size();
    if (pos_ > start_) {
      line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
      return emit(ItemType::Text, &Lexer::lexEOF);
    }
    return &Lexer::lexEOF;
  }

  State lexEOF() {
    items_.push_back(Item{ItemType::Eof, pos_, "", line_});
    done_ = true;
    return nullptr;
  }

  // The LeftDelim item holds just "{{". A trim marker is measured here, kept in afterMarker_ and
  // skipped by the next state, once the item has been cut.
  State lexLeftDelim() {
    pos_ += kLeftDelim.size();
    bool trimSpace = hasLeftTrimMarker(input_.substr(pos_));
    size_t afterMarker = trimSpace ? kTrimMarkerLen : 0;
    // A comment is recognised before LeftDelim is emitted, so it leaves no trace among the items.
    if (input_.substr(pos_ + afterMarker).starts_with(kLeftComment)) {
      pos_ += afterMarker;
      ignore();
      return &Lexer::lexComment;
    }
    afterMarker_ = afterMarker;
    return emit(ItemType::LeftDelim, &Lexer::lexAfterLeftDelim);
  }

  State lexAfterLeftDelim() {
    pos_ += afterMarker_;
    ignore();
    // Parentheses must balance within one action, so the count starts afresh.
    parenDepth_ = 0;
    return &Lexer::lexInsideAction;
  }

  State lexComment() {
    pos_ += kLeftComment.size();
    size_t x = input_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return errorf("unclosed comment");
    pos_ = x + kRightComment.size();
    auto [delim, trimSpace] = atRightDelim();
    if (!delim) return errorf("comment ends before closing delimiter");
    if (trimSpace) pos_ += kTrimMarkerLen;
    pos_ += kRightDelim.size();
    if (trimSpace) pos_ += leftTrimLength(input_.substr(pos_));
    ignore();
    return &Lexer::lexText;
  }

  State lexRightDelim() {
    auto [delim, trimSpace] = atRightDelim();
    (void)delim;
    if (trimSpace) {
      pos_ += kTrimMarkerLen;
      // Drops the space and '-' so that the RightDelim item holds just "}}".
      ignore();
    }
    pos_ += kRightDelim.size();
    trimAfterRightDelim_ = trimSpace;
    return emit(ItemType::RightDelim, &Lexer::lexAfterRightDelim);
  }

  State lexAfterRightDelim() {
    if (trimAfterRightDelim_) {
      pos_ += leftTrimLength(input_.substr(pos_));
      ignore();
    }
    return &Lexer::lexText;
  }

  State emitInside(ItemType t) { return emit(t, &Lexer::lexInsideAction); }

  State lexInsideAction() {
    // Tested before a rune is read, since otherwise '}' would become an ordinary character and "
    // -}}" a space.
    auto [delim, trim] = atRightDelim();
    (void)trim;
    if (delim) {
      if (parenDepth_ == 0) return &Lexer::lexRightDelim;
      return errorf("unclosed left paren");
    }
    char32_t r = next();
    if (r == kEOF) return errorf("unclosed action");
    if (isSpace(r)) {
      backup();  // the space may start " -}}"
      return &Lexer::lexSpace;
    }
    switch (r) {
      case '=':
        return emitInside(ItemType::Assign);
      case ':':
        if (next() != '=') return errorf("expected :=");
        return emitInside(ItemType::Declare);
      case '|':
        return emitInside(ItemType::Pipe);
      case '"':
        return &Lexer::lexQuote;
      case '`':
        return &Lexer::lexRawQuote;
      case '$':
        return &Lexer::lexVariable;
      case '\'':
        return &Lexer::lexChar;
      case '(':
        ++parenDepth_;
        // The parser recurses for each nested parenthesis, so the nesting is limited here already.
        if (parenDepth_ > kMaxDepth) return errorf("max expression depth exceeded");
        return emitInside(ItemType::LeftParen);
      case ')':
        --parenDepth_;
        if (parenDepth_ < 0) return errorf("unexpected right paren");
        return emitInside(ItemType::RightParen);
      default:
        break;
    }
    if (r == '.') {
      // ".field", or a number such as ".5".
      if (pos_ < input_.size()) {
        char c = input_[pos_];
        if (c < '0' || c > '9') return &Lexer::lexField;
      }
      // Also reached when '.' is the last byte of the input; that yields a number item, and the
      // next round then reports the unclosed action.
      backup();
      return &Lexer::lexNumber;
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return &Lexer::lexNumber;
    }
    if (isAlphaNumeric(r)) {
      backup();
      return &Lexer::lexIdentifier;
    }
    // Other printable ASCII characters become Char items. The parser uses the comma, as in "range
    // $i, $v := .L", and rejects the rest.
    if (r < 0x80 && r >= 0x20 && r < 0x7F) return emitInside(ItemType::Char);
    return errorf("unrecognized character in action: " + runeName(r));
  }

  State lexSpace() {
    int numSpaces = 0;
    while (isSpace(peek())) {
      next();
      ++numSpaces;
    }
    // A space followed by "-}}" belongs to the closing delimiter.
    std::string_view rest = input_.substr(pos_ - 1);
    if (hasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
      backup();  // before the space
      // With one space the delimiter starts right here. With more, the spaces before the last are
      // emitted as one Space item and the last is left for lexRightDelim, as in "x  -}}".
      if (numSpaces == 1) return &Lexer::lexRightDelim;
    }
    return emitInside(ItemType::Space);
  }

  State lexIdentifier() {
    for (;;) {
      char32_t r = next();
      if (isAlphaNumeric(r)) continue;
      backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      if (!atTerminator()) return errorf("bad character " + runeName(r));
      auto it = keywords().find(word);
      if (it != keywords().end() && it->second != ItemType::Dot) return emitInside(it->second);
      if (word == "true" || word == "false") return emitInside(ItemType::Bool);
      return emitInside(ItemType::Identifier);
    }
  }

  State lexField() { return lexFieldOrVariable(ItemType::Field); }

  // The '$' has been read already.
  State lexVariable() {
    if (atTerminator()) return emitInside(ItemType::Variable);  // "$"
    return lexFieldOrVariable(ItemType::Variable);
  }

  // Stops at the next '.', so ".A.B" becomes the two Field items ".A" and ".B", and "$x.A" a
  // Variable and a Field. The parser joins them again when no space lies between them.
  State lexFieldOrVariable(ItemType typ) {
    if (atTerminator()) return emitInside(typ == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
    char32_t r;
    for (;;) {
      r = next();
      if (!isAlphaNumeric(r)) {
        backup();
        break;
      }
    }
    if (!atTerminator()) return errorf("bad character " + runeName(r));
    return emitInside(typ);
  }

  // Skips whatever follows a backslash, so the quote in '\'' does not end the constant. That it
  // holds exactly one character is checked by the parser.
  State lexChar() {
    for (;;) {
      char32_t r = next();
      if (r == '\\') {
        char32_t e = next();
        if (e != kEOF && e != '\n') continue;
        return errorf("unterminated character constant");
      }
      if (r == kEOF || r == '\n') return errorf("unterminated character constant");
      if (r == '\'') break;
    }
    return emitInside(ItemType::CharConstant);
  }

  State lexNumber() {
    if (!scanNumber())
      return errorf("bad number syntax: " + gofmt::Quote(input_.substr(start_, pos_ - start_)));
    char32_t sign = peek();
    if (sign == '+' || sign == '-') {
      // "1+2i" would be a complex constant; there are no complex values here.
      scanNumber();
      return errorf("bad number syntax: " + gofmt::Quote(input_.substr(start_, pos_ - start_)));
    }
    return emitInside(ItemType::Number);
  }

  // Accepts the rough shape of a number and leaves exact checks to the parser: "08" and "1__2"
  // pass here. The results of the optional accept calls are ignored on purpose.
  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX"))
        digits = "0123456789abcdefABCDEF_";
      else if (accept("oO"))
        digits = "01234567_";
      else if (accept("bB"))
        digits = "01_";
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // The length of the digit set tells the base: 11 characters mean decimal, 23 hexadecimal. So
    // 'e' starts an exponent in decimal numbers, where it is not a digit, and 'p' does so in
    // hexadecimal ones.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (isAlphaNumeric(peek())) {
      // Takes in the offending character so that the error quotes it: "3k" rather than "3".
      next();
      return false;
    }
    return true;
  }

  // Finds the end of the string but does not decode it; the item keeps its quotes and escapes for
  // Unquote.
  State lexQuote() {
    for (;;) {
      char32_t r = next();
      if (r == '\\') {
        char32_t e = next();
        if (e != kEOF && e != '\n') continue;
        return errorf("unterminated quoted string");
      }
      if (r == kEOF || r == '\n') return errorf("unterminated quoted string");
      if (r == '"') break;
    }
    return emitInside(ItemType::String);
  }

  // A backslash has no meaning here and newlines are allowed; next() counts them.
  State lexRawQuote() {
    for (;;) {
      char32_t r = next();
      if (r == kEOF) return errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    return emitInside(ItemType::RawString);
  }

  std::string_view input_;
  // The item being read is start_..pos_, and startLine_ is the value line_ had at start_.
  size_t pos_ = 0;
  size_t start_ = 0;
  bool atEOF_ = false;
  int line_ = 1;
  int startLine_ = 1;
  int parenDepth_ = 0;
  size_t afterMarker_ = 0;
  bool trimAfterRightDelim_ = false;
  bool done_ = false;
  std::vector<Item> items_;
};

}  // namespace

std::string Item::String() const {
  if (typ == ItemType::Eof) return "EOF";
  if (typ == ItemType::Error) return val;
  // Depends on the order of the enum: types placed after Keyword print as "<if>" rather than as
  // quoted text.
  if (typ > ItemType::Keyword) return "<" + val + ">";
  // The length is in bytes; longer text is cut and marked with dots to keep error messages short.
  if (val.size() > 10) return gofmt::Sprintf("%.10q...", val);
  return gofmt::Quote(val);
}

std::vector<Item> Lex(std::string_view input) { return Lexer(input).Run(); }

}  // namespace imgferry::internal::gotemplate::parse
