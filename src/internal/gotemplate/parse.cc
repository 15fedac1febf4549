// The parser: items to a tree of nodes, with the checks the language makes
// before running anything (known functions, declared variables, break and
// continue inside range, balanced control structures).
#include "internal/gotemplate/parse.h"

#include <charconv>
#include <cmath>

#include "internal/gofmt/gofmt.h"
#include "internal/strconv/strconv.h"

namespace imgferry::internal::gotemplate::parse {

// ---- Node texts -----------------------------------------------------------

void ListNode::WriteTo(std::string& out) const {
  for (const auto& n : nodes) n->WriteTo(out);
}

// The first part carries its own '$', so {"$x", "A"} prints as "$x.A".
void VariableNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) out += '.';
    out += ident[i];
  }
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // A pipeline used as an argument came from parentheses, which PipeNode does not write itself.
    // Without them "f (g 1)" would print as "f g 1".
    if (args[i]->type == NodeType::Pipe) {
      out += '(';
      args[i]->WriteTo(out);
      out += ')';
      continue;
    }
    args[i]->WriteTo(out);
  }
}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += isAssign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out += "{{";
  pipe->WriteTo(out);
  out += "}}";
}

// An "else if" is stored as a branch nested in elseList, so it prints in the long form with an
// {{end}} of its own.
void BranchNode::WriteTo(std::string& out) const {
  out += "{{";
  out += type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
  out += ' ';
  pipe->WriteTo(out);
  out += "}}";
  list->WriteTo(out);
  if (elseList) {
    out += "{{else}}";
    elseList->WriteTo(out);
  }
  out += "{{end}}";
}

void FieldNode::WriteTo(std::string& out) const {
  for (const auto& f : ident) {
    out += '.';
    out += f;
  }
}

// Like an argument, a pipeline at the head of a chain gets its parentheses back, as in "(f 1).A".
void ChainNode::WriteTo(std::string& out) const {
  if (node->type == NodeType::Pipe) {
    out += '(';
    node->WriteTo(out);
    out += ')';
  } else {
    node->WriteTo(out);
  }
  for (const auto& f : field) {
    out += '.';
    out += f;
  }
}

void SimpleNode::WriteTo(std::string& out) const {
  switch (type) {
    case NodeType::Dot: out += '.'; break;
    case NodeType::Nil: out += "nil"; break;
    case NodeType::Break: out += "{{break}}"; break;
    case NodeType::Continue: out += "{{continue}}"; break;
    case NodeType::Else: out += "{{else}}"; break;
    case NodeType::End: out += "{{end}}"; break;
    default: break;
  }
}

// The name is quoted afresh, so the spelling in the source is not kept. Blocks are stored as this
// node too and print as a template call.
void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += gofmt::Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

// ---- Literals -------------------------------------------------------------

namespace {

Error syntaxError(std::string text) { return Error(std::move(text), ErrorKind::Syntax); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character or escape of a quoted literal at s[i]; appends it to out.
bool unquoteChar(std::string_view s, size_t& i, char quote, std::string& out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // A bare quote cannot occur inside a literal. The number parser also relies on this to reject
  // the empty constant ''.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    auto [r, n] = gofmt::DecodeRune(s, i);
    gofmt::AppendRune(out, r);  // invalid bytes become U+FFFD
    i += n;
    return true;
  }
  if (c != '\\') {
    out += static_cast<char>(c);
    ++i;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      // A quote may be escaped only in its own kind of literal: \" fails in a character constant
      // and \' in a string.
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return false;
        // Cannot overflow, as at most eight hex digits fill the 32 bits.
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      if (e == 'x') {
        // In a string \xff is the single byte 0xFF. In a character constant it is the code point
        // U+00FF, which must be stored as UTF-8 so that number() can decode it back to 255.
        if (quote == '\'') {
          gofmt::AppendRune(out, v);
        } else {
          out += static_cast<char>(v);
        }
        return true;
      }
      // Surrogate halves and values above the Unicode range are not characters.
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
      gofmt::AppendRune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // The first octal digit is already in e, and two more are required. "\101" goes 1, then
      // 1*8+0 = 8, then 8*8+1 = 65, which is 'A'.
      if (i + 2 > s.size()) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      i += 2;
      // Three octal digits reach 511, but one byte is the limit: "\377" is 255 and passes, "\400"
      // is 256 and fails.
      if (v > 255) return false;
      if (quote == '\'')
        gofmt::AppendRune(out, v);
      else
        out += static_cast<char>(v);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Takes the literal with its quotes and returns the decoded text. The parser passes strings and
// raw strings through here; character constants go through number() instead.
Result<std::string> Unquote(std::string_view q) {
  Error bad = syntaxError("invalid syntax");
  // The length test also stops a lone quote, which would match itself as both front and back.
  if (q.size() < 2 || q.front() != q.back()) return bad;
  char quote = q.front();
  std::string_view body = q.substr(1, q.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return bad;
    std::string out;
    out.reserve(body.size());
    for (char c : body)
      if (c != '\r') out += c;  // carriage returns never survive in raw strings
    return out;
  }
  if (quote != '"' && quote != '\'') return bad;
  if (body.find('\n') != std::string_view::npos) return bad;
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    if (!unquoteChar(body, i, quote, out)) return bad;
    ++runes;
  }
  // Counts characters or escapes, not bytes, so 'é' is one even though it takes two bytes.
  if (quote == '\'' && runes != 1) return bad;
  return out;
}

namespace {

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// strconv.ParseUint(s, 0, 64): base prefixes 0x 0o 0b, a bare leading 0 is
// octal; no sign.
std::optional<uint64_t> parseUint(std::string_view text) {
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Placement of underscores is checked on the original text, because they are gone in the next
  // step.
  if (text.find('_') != std::string_view::npos && !strconv::UnderscoreOK(text)) return std::nullopt;
  std::string s = withoutUnderscores(text);
  int base = 10;
  size_t i = 0;
  if (s[0] == '0' && s.size() > 1) {
    // Setting bit 0x20 turns an upper-case letter into lower case, so "0X1F" and "0x1F" take the
    // same path. Digits already have that bit and do not change.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, i = 2;
    else if (p == 'o') base = 8, i = 2;
    else if (p == 'b') base = 2, i = 2;
    else base = 8, i = 1;
  }
  // A prefix with no digits, such as "0x".
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  auto res = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
  // The whole text must be used up. "08" fails because base 8 stops at the '8', and "1.5" stops at
  // the '.', which lets number() go on to try it as a float. Overflow shows up in res.ec.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// strconv.ParseInt(s, 0, 64).
std::optional<int64_t> parseInt(std::string_view text) {
  bool neg = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUint(s);
  if (!u) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive: 9223372036854775808 is allowed
    // after a minus sign and refused without one.
    if (*u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The subtraction is done unsigned, where it wraps; negating 9223372036854775808 as a signed
    // number would overflow.
    return static_cast<int64_t>(0 - *u);
  }
  if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*u);
}

// strconv.ParseFloat(s, 64) for what the lexer lets through.
std::optional<double> parseFloat(std::string_view text) {
  if (text.find('_') != std::string_view::npos && !strconv::UnderscoreOK(text)) return std::nullopt;
  std::string s = withoutUnderscores(text);
  bool neg = false;
  size_t i = 0;
  // std::from_chars does not accept a leading '+', so the sign is taken off here and applied at
  // the end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  double v = 0;
  std::from_chars_result res;
  if (s.size() >= i + 2 && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    // Hexadecimal floats need an exponent ("0x1p-2").
    if (s.find_first_of("pP") == std::string::npos) return std::nullopt;
    // Skips "0x", as std::from_chars does not accept that prefix in its hex format.
    res = std::from_chars(s.data() + i + 2, s.data() + s.size(), v, std::chars_format::hex);
  } else {
    // The prefixes 0o and 0b exist for integers alone.
    if (s.size() > i + 1 && s[i] == '0' && ((s[i + 1] | 0x20) == 'o' || (s[i + 1] | 0x20) == 'b'))
      return std::nullopt;
    res = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
  }
  // Text left over after the number makes it invalid.
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is an error in Go; too small rounds to zero.
    if (std::fabs(v) > 1) return std::nullopt;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// ---- Parser ---------------------------------------------------------------

// A parse error unwinds to Parse, which returns it as an error value; the
// parser's recursion has no other way out.
struct ParseFailure {
  std::string text;
};

// A recursive descent over the items, which are all lexed up front. items_ is not changed after
// that, so the Item references handed out by next() and peek() stay valid. The name, the function
// set and the Parsed result are borrowed and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const std::set<std::string, std::less<>>& funcs,
         Parsed& out)
      : name_(name), items_(Lex(text)), funcs_(funcs), out_(out) {}

  void Run() {
    vars_ = {"$"};
    auto root = std::make_unique<ListNode>(peek().pos, peek().line);
    while (peek().typ != ItemType::Eof) {
      if (peek().typ == ItemType::LeftDelim) {
        // "define" is accepted at the top level alone, so it is looked for here, two items ahead.
        // Deeper down the keyword ends in an "unexpected" error from pipeline.
        size_t delim = idx_;
        next();
        if (nextNonSpace().typ == ItemType::Define) {
          parseDefinition();
          continue;
        }
        // Not a definition: go back to "{{" so that textOrAction sees the action from its start.
        // atEnd_ is reset as well, because the look ahead may have reached the last item.
        idx_ = delim;
        atEnd_ = false;
      }
      NodePtr n = textOrAction();
      // At the top level nothing is open that an {{end}} or {{else}} could close.
      if (n->type == NodeType::End || n->type == NodeType::Else) errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    // Comes after all the definitions in the text. If one of them has this same name and a real
    // body, a blank top level leaves it in place, while a filled one is a duplicate.
    addTree(std::string(name_), std::move(root));
  }

 private:
  // Reports the line of the furthest item read so far, even if the parser has stepped back since.
  // Does not return, which lets callers use a token or result right after the check.
  [[noreturn]] void errorf(const std::string& msg) {
    int line = items_[std::min(maxRead_, items_.size() - 1)].line;
    throw ParseFailure{gofmt::Sprintf("template: %s:%d: %s", name_, line, msg)};
  }

  [[noreturn]] void unexpected(const Item& item, std::string_view context) {
    if (item.typ == ItemType::Error) {
      std::string extra;
      // When the action began on another line, its start is added to the message. A message that
      // already ends in " action" loses the repeated words: "unclosed action started at t:3".
      if (actionLine_ != 0 && actionLine_ != item.line) {
        extra = gofmt::Sprintf(" in action started at %s:%d", name_, actionLine_);
        if (std::string_view(item.val).ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      errorf(item.val + extra);
    }
    errorf("unexpected " + item.String() + " in " + std::string(context));
  }

  const Item& next() {
    const Item& it = items_[idx_];
    maxRead_ = std::max(maxRead_, idx_);
    // idx_ stays on the last item, which can be read again and again. atEnd_ records that it was
    // consumed, so that backup() clears the flag instead of going back one item too far.
    if (idx_ + 1 < items_.size()) ++idx_;
    else atEnd_ = true;
    return it;
  }
  void backup() {
    if (atEnd_) {
      atEnd_ = false;
      return;
    }
    --idx_;
  }
  const Item& peek() const { return items_[idx_]; }
  const Item& nextNonSpace() {
    for (;;) {
      const Item& it = next();
      if (it.typ != ItemType::Space) return it;
    }
  }
  // The spaces it skips are gone for good, since backup() returns over the token alone. Code that
  // must tell "$x .A" from "$x.A" has to use peek() or restore idx_.
  const Item& peekNonSpace() {
    const Item& it = nextNonSpace();
    backup();
    return it;
  }
  const Item& expect(ItemType t, std::string_view context) {
    const Item& it = nextNonSpace();
    if (it.typ != t) unexpected(it, context);
    return it;
  }

  // Limits the recursion so that deeply nested input gives an error instead of exhausting the
  // stack. An error skips leave(), which does no harm as the parser is then abandoned.
  void enter() {
    if (++depth_ > kMaxDepth) errorf("max expression depth exceeded");
  }
  void leave() { --depth_; }

  // Definitions with nothing but white space give way to filled ones, in either order. Two filled
  // ones with one name are an error; otherwise the later tree replaces a blank one.
  void addTree(std::string name, std::unique_ptr<ListNode> root) {
    auto it = out_.trees.find(name);
    if (it != out_.trees.end() && !isEmptyTree(*it->second->root)) {
      if (!isEmptyTree(*root)) errorf(gofmt::Sprintf("template: multiple definition of template %q", name));
      return;
    }
    auto tree = std::make_shared<Tree>();
    // A copy, because name is still needed as the key when it is moved below.
    tree->name = name;
    tree->root = std::move(root);
    out_.trees.insert_or_assign(std::move(name), std::move(tree));
  }

  // Anything but text counts as content, even an action that prints nothing.
  static bool isEmptyTree(const ListNode& list) {
    for (const auto& n : list.nodes) {
      if (n->type != NodeType::Text) return false;
      for (char c : static_cast<const TextNode&>(*n).text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
  }

  // A definition or block body is a template of its own: it sees only "$".
  template <class F>
  auto inNewScope(F&& f) {
    // The range depth is reset along with the variables, so a {{break}} in a block body is refused
    // even when the block itself stands inside a {{range}}.
    std::vector<std::string> savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto r = f();
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    return r;
  }

  // Starts after the keyword. The body is parsed up to its {{end}} and stored under the name; no
  // node is left in the surrounding list.
  void parseDefinition() {
    const char* context = "define clause";
    const Item& nameItem = nextNonSpace();
    if (nameItem.typ != ItemType::String && nameItem.typ != ItemType::RawString) unexpected(nameItem, context);
    auto name = Unquote(nameItem.val);
    if (!name) errorf(name.error().Text());
    expect(ItemType::RightDelim, context);
    enter();
    auto [root, end] = inNewScope([&] { return itemList(); });
    leave();
    // itemList also stops at {{else}}, which has no meaning in a definition.
    if (end->type != NodeType::End) errorf("unexpected " + end->String() + " in " + context);
    addTree(*name, std::move(root));
  }

  // Collects nodes up to an {{end}} or {{else}} and returns that closing node separately. Each
  // caller must check which of the two it got. Reaching the end of the text first is an error.
  std::pair<std::unique_ptr<ListNode>, NodePtr> itemList() {
    const Item& first = peekNonSpace();
    auto list = std::make_unique<ListNode>(first.pos, first.line);
    while (peekNonSpace().typ != ItemType::Eof) {
      NodePtr n = textOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  NodePtr textOrAction() {
    const Item& token = nextNonSpace();
    switch (token.typ) {
      case ItemType::Text:
        return std::make_unique<TextNode>(token.pos, token.line, token.val);
      case ItemType::LeftDelim: {
        // action() can recurse through the body of a branch, so the line of the outer action is
        // put back afterwards for later messages.
        int saved = actionLine_;
        actionLine_ = token.line;
        NodePtr n = action();
        actionLine_ = saved;
        return n;
      }
      default:
        unexpected(token, "input");
    }
  }

  NodePtr action() {
    const Item& token = nextNonSpace();
    switch (token.typ) {
      case ItemType::Block: return blockControl();
      case ItemType::Break: return loopControl(token, NodeType::Break, "{{break}}");
      case ItemType::Continue: return loopControl(token, NodeType::Continue, "{{continue}}");
      case ItemType::Else: return elseControl();
      case ItemType::End: return endControl();
      case ItemType::If: return branchControl(NodeType::If, "if");
      case ItemType::Range: return branchControl(NodeType::Range, "range");
      case ItemType::Template: return templateControl();
      case ItemType::With: return branchControl(NodeType::With, "with");
      default: break;
    }
    // The token is the start of an ordinary pipeline, which has to read it again.
    backup();
    const Item& first = peek();
    auto a = std::make_unique<ActionNode>(first.pos, first.line);
    // Variables declared here persist until the enclosing {{end}}.
    a->pipe = pipeline("command", ItemType::RightDelim);
    return a;
  }

  NodePtr loopControl(const Item& token, NodeType type, const char* what) {
    const Item& t = nextNonSpace();
    if (t.typ != ItemType::RightDelim) unexpected(t, what);
    // The depth is that of the current template body, as set by branchControl and inNewScope.
    if (rangeDepth_ == 0) errorf(std::string(what) + " outside {{range}}");
    return std::make_unique<SimpleNode>(type, token.pos, token.line);
  }

  NodePtr elseControl() {
    const Item& p = peekNonSpace();
    // "{{else if ...}}" and "{{else with ...}}" leave the keyword pending;
    // branchControl picks it up.
    if (p.typ == ItemType::If || p.typ == ItemType::With) return std::make_unique<SimpleNode>(NodeType::Else, p.pos, p.line);
    const Item& t = expect(ItemType::RightDelim, "else");
    return std::make_unique<SimpleNode>(NodeType::Else, t.pos, t.line);
  }

  NodePtr endControl() {
    const Item& t = expect(ItemType::RightDelim, "end");
    return std::make_unique<SimpleNode>(NodeType::End, t.pos, t.line);
  }

  NodePtr branchControl(NodeType type, const char* context) {
    enter();
    // Variables declared in the condition are visible in both the body and the else part, and
    // vanish when vars_ is cut back to this size.
    size_t savedVars = vars_.size();
    auto node = std::make_unique<BranchNode>(type, 0, 0);
    node->pipe = pipeline(context, ItemType::RightDelim);
    node->pos = node->pipe->pos;
    node->line = node->pipe->line;
    // Raised after the pipeline and lowered before the else part. A {{break}} in the {{else}} of a
    // range therefore belongs to an outer range, or is an error if there is none.
    if (type == NodeType::Range) ++rangeDepth_;
    auto [list, next] = itemList();
    if (type == NodeType::Range) --rangeDepth_;
    node->list = std::move(list);
    // If the pending keyword does not match, as in {{if}} with {{else with}}, the last case below
    // runs and textOrAction rejects the keyword.
    if (next->type == NodeType::Else) {
      // "{{if a}}x{{else if b}}y{{end}}" is "{{if a}}x{{else}}{{if b}}y{{end}}{{end}}".
      if (type == NodeType::If && peek().typ == ItemType::If) {
        // Written with this-> because the local name next, the closing node, hides the method.
        this->next();
        node->elseList = std::make_unique<ListNode>(next->pos, next->line);
        // The nested call consumes the one {{end}} of the whole chain, so none is looked for at
        // this level.
        node->elseList->nodes.push_back(branchControl(NodeType::If, "if"));
      } else if (type == NodeType::With && peek().typ == ItemType::With) {
        this->next();
        node->elseList = std::make_unique<ListNode>(next->pos, next->line);
        node->elseList->nodes.push_back(branchControl(NodeType::With, "with"));
      } else {
        auto [elseList, end] = itemList();
        // Refuses a second {{else}}.
        if (end->type != NodeType::End) errorf("expected end; found " + end->String());
        node->elseList = std::move(elseList);
      }
    }
    vars_.resize(savedVars);
    leave();
    return node;
  }

  std::string templateName(const Item& token, std::string_view context) {
    if (token.typ != ItemType::String && token.typ != ItemType::RawString) unexpected(token, context);
    auto s = Unquote(token.val);
    if (!s) errorf(s.error().Text());
    return *s;
  }

  NodePtr templateControl() {
    const char* context = "template clause";
    const Item& token = nextNonSpace();
    auto node = std::make_unique<TemplateNode>(token.pos, token.line);
    node->name = templateName(token, context);
    // The argument is optional: for {{template "x"}} the closing delimiter has been consumed here
    // and pipe stays null.
    if (nextNonSpace().typ != ItemType::RightDelim) {
      backup();
      node->pipe = pipeline(context, ItemType::RightDelim);
    }
    return node;
  }

  // Works as a definition and a call in one: the body is stored as a template by addTree, and the
  // node returned just calls it by name. Unlike a template call, it needs a pipeline.
  NodePtr blockControl() {
    const char* context = "block clause";
    const Item& token = nextNonSpace();
    auto node = std::make_unique<TemplateNode>(token.pos, token.line);
    node->name = templateName(token, context);
    node->pipe = pipeline(context, ItemType::RightDelim);
    enter();
    auto [root, end] = inNewScope([&] { return itemList(); });
    leave();
    if (end->type != NodeType::End) errorf("unexpected " + end->String() + " in " + context);
    addTree(node->name, std::move(root));
    return node;
  }

  // Splits at the dots and keeps the '$' on the first part, which term() compares with vars_.
  std::unique_ptr<VariableNode> newVariable(size_t pos, int line, std::string_view text) {
    auto v = std::make_unique<VariableNode>(pos, line);
    size_t start = 0;
    for (;;) {
      size_t dot = text.find('.', start);
      v->ident.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return v;
  }

  // Parses optional declarations and then commands up to the item given by end, which it consumes.
  // Used for whole actions and, with RightParen, for parenthesized parts.
  std::unique_ptr<PipeNode> pipeline(std::string_view context, ItemType end) {
    const Item& first = peekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
    for (;;) {  // declarations
      if (peekNonSpace().typ != ItemType::Variable) break;
      size_t varIdx = idx_;
      while (items_[varIdx].typ == ItemType::Space) ++varIdx;
      Item v = nextNonSpace();
      const Item& afterVariable = peek();
      const Item& nxt = peekNonSpace();
      if (nxt.typ == ItemType::Assign || nxt.typ == ItemType::Declare) {
        pipe->isAssign = nxt.typ == ItemType::Assign;
        nextNonSpace();
        pipe->decl.push_back(newVariable(v.pos, v.line, v.val));
        // The names pushed here stay until branchControl cuts the list back or inNewScope restores
        // the old one.
        vars_.push_back(v.val);
        break;
      }
      if (nxt.typ == ItemType::Char && nxt.val == ",") {
        nextNonSpace();
        pipe->decl.push_back(newVariable(v.pos, v.line, v.val));
        vars_.push_back(v.val);
        // One comma is allowed, and only in a range. For "$i, $v := .L" the first round stores $i
        // and continues, and the second stores $v and stops at ":=". A second comma finds two
        // declarations and fails.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType t = peekNonSpace().typ;
          if (t == ItemType::Variable || t == ItemType::RightDelim || t == ItemType::RightParen) continue;
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in " + std::string(context));
      }
      (void)afterVariable;
      // Going back also restores the space that peekNonSpace dropped after the variable. command()
      // needs it to read "$x .A" as two arguments.
      idx_ = varIdx;  // an operand, not a declaration
      atEnd_ = false;
      break;
    }
    for (;;) {
      const Item& token = nextNonSpace();
      if (token.typ == end) {
        checkPipeline(*pipe, context);
        return pipe;
      }
      switch (token.typ) {
        case ItemType::Bool:
        case ItemType::CharConstant:
        case ItemType::Dot:
        case ItemType::Field:
        case ItemType::Identifier:
        case ItemType::Number:
        case ItemType::Nil:
        case ItemType::RawString:
        case ItemType::String:
        case ItemType::Variable:
        case ItemType::LeftParen:
          // command() reads its first token itself. It also consumes a '|' that follows it, so
          // this loop goes straight on to the next command.
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(token, context);
      }
    }
  }

  void checkPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) errorf("missing value for " + std::string(context));
    // The first command may be a plain value, as in "1 | f". Later ones receive the result before
    // them, so they cannot be literals, dot or nil. args[0] exists because command() refuses to
    // return an empty one.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String:
          // Stages are counted from 1 in the message: for "f | 3" i is 1 and the text says stage
          // 2.
          errorf(gofmt::Sprintf("non executable command in pipeline stage %d", i + 1));
        default:
          break;
      }
    }
  }

  std::unique_ptr<CommandNode> command() {
    const Item& first = peekNonSpace();
    auto cmd = std::make_unique<CommandNode>(first.pos, first.line);
    for (;;) {
      peekNonSpace();
      // A null operand means the token cannot start one. It was put back, so next() below reads it
      // again and decides whether it ends the command or is an error.
      if (NodePtr operand = this->operand()) cmd->args.push_back(std::move(operand));
      const Item& token = next();
      if (token.typ == ItemType::Space) continue;
      if (token.typ == ItemType::RightDelim || token.typ == ItemType::RightParen) {
        // The closing item is left for pipeline(), which compares it with the end it expects; a
        // '|' is simply consumed.
        backup();
      } else if (token.typ != ItemType::Pipe) {
        // Two operands with no space between them, such as "a""b", end up here.
        unexpected(token, "operand");
      }
      break;
    }
    if (cmd->args.empty()) errorf("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    // Uses peek(), which does not skip spaces: a field belongs to the term only if it follows
    // directly.
    if (peek().typ == ItemType::Field) {
      auto chain = std::make_unique<ChainNode>(peek().pos, peek().line);
      while (peek().typ == ItemType::Field) chain->field.push_back(next().val.substr(1));
      switch (node->type) {
        case NodeType::Field: {
          // Fields of a field are merged into one node: ".A" followed by ".B" becomes {"A", "B"}.
          // Variables are merged the same way below, and other terms keep a ChainNode around them.
          auto f = std::make_unique<FieldNode>(chain->pos, chain->line);
          f->ident = std::move(static_cast<FieldNode&>(*node).ident);
          for (auto& s : chain->field) f->ident.push_back(std::move(s));
          return f;
        }
        case NodeType::Variable: {
          auto v = std::make_unique<VariableNode>(chain->pos, chain->line);
          v->ident = std::move(static_cast<VariableNode&>(*node).ident);
          for (auto& s : chain->field) v->ident.push_back(std::move(s));
          return v;
        }
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot:
          // A literal, nil or dot has no fields to select, so "nil.A" fails while parsing.
          errorf(gofmt::Sprintf("unexpected . after term %q", node->String()));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Returns null, with the token put back, when no operand starts here; bad operands raise an
  // error instead.
  NodePtr term() {
    const Item& token = nextNonSpace();
    switch (token.typ) {
      case ItemType::Identifier:
        // Functions must be known when the text is parsed, although only their names matter here.
        if (!funcs_.contains(token.val)) errorf(gofmt::Sprintf("function %q not defined", token.val));
        return std::make_unique<IdentifierNode>(token.pos, token.line, token.val);
      case ItemType::Dot:
        return std::make_unique<SimpleNode>(NodeType::Dot, token.pos, token.line);
      case ItemType::Nil:
        return std::make_unique<SimpleNode>(NodeType::Nil, token.pos, token.line);
      case ItemType::Variable: {
        auto v = newVariable(token.pos, token.line, token.val);
        for (const auto& name : vars_)
          if (name == v->ident[0]) return v;
        errorf(gofmt::Sprintf("undefined variable %q", v->ident[0]));
      }
      case ItemType::Field: {
        auto f = std::make_unique<FieldNode>(token.pos, token.line);
        // The item's text includes the leading dot.
        f->ident.push_back(token.val.substr(1));
        return f;
      }
      case ItemType::Bool:
        return std::make_unique<BoolNode>(token.pos, token.line, token.val == "true");
      case ItemType::CharConstant:
      case ItemType::Number:
        return number(token);
      case ItemType::LeftParen: {
        enter();
        auto p = pipeline("parenthesized pipeline", ItemType::RightParen);
        leave();
        return p;
      }
      case ItemType::String:
      case ItemType::RawString: {
        auto s = Unquote(token.val);
        if (!s) errorf(s.error().Text());
        auto n = std::make_unique<StringNode>(token.pos, token.line);
        n->quoted = token.val;
        n->text = std::move(*s);
        return n;
      }
      default:
        // Lets command() see the delimiter, '|' or stray item itself.
        backup();
        return nullptr;
    }
  }

  // Records every form the constant can take without loss of its integer value, so one node can be
  // int, uint and float at once. "1e3" is all three, "-2" is not a uint, and "1.5" is a float
  // alone.
  NodePtr number(const Item& token) {
    auto n = std::make_unique<NumberNode>(token.pos, token.line);
    n->text = token.val;
    const std::string& text = token.val;
    if (token.typ == ItemType::CharConstant) {
      // One character or escape, then the closing quote and nothing else.
      std::string_view body = std::string_view(text).substr(1);
      std::string decoded;
      size_t i = 0;
      if (body.empty() || !unquoteChar(body, i, '\'', decoded)) errorf("invalid syntax");
      // body still has its closing quote, so exactly that must remain. 'ab' leaves "b'" and fails.
      if (body.substr(i) != "'") errorf("malformed character constant: " + text);
      auto [r, len] = gofmt::DecodeRune(decoded, 0);
      (void)len;
      n->isInt = n->isUint = n->isFloat = true;
      n->i = r;
      n->u = r;
      n->f = r;
      return n;
    }
    // The lexer lets an imaginary suffix through, and it is refused here.
    if (!text.empty() && text.back() == 'i') errorf(gofmt::Sprintf("illegal number syntax: %q", text));
    if (auto u = parseUint(text)) {
      n->isUint = true;
      n->u = *u;
    }
    if (auto i = parseInt(text)) {
      n->isInt = true;
      n->i = *i;
      // parseUint rejects any sign, so "-0" and "+0" would otherwise not count as unsigned.
      if (*i == 0) {
        n->isUint = true;
        n->u = 0;
      }
    }
    if (n->isInt) {
      n->isFloat = true;
      n->f = static_cast<double>(n->i);
    } else if (n->isUint) {
      n->isFloat = true;
      n->f = static_cast<double>(n->u);
    } else if (auto f = parseFloat(text)) {
      // A float that looks like an integer is an integer too large for one.
      if (text.find_first_of(".eEpP") == std::string::npos) errorf(gofmt::Sprintf("integer overflow: %q", text));
      n->isFloat = true;
      n->f = *f;
      // The range is tested before the cast, because converting a double that does not fit is
      // undefined behaviour. The upper bound 2^63 is excluded, as it is one more than the largest
      // int64_t. The cast back then shows whether there was a fraction.
      if (std::isfinite(*f) && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0 &&
          static_cast<double>(static_cast<int64_t>(*f)) == *f) {
        n->isInt = true;
        n->i = static_cast<int64_t>(*f);
      }
      // The same test against 2^64, so that "1e19" is a uint though too large for an int.
      if (std::isfinite(*f) && *f >= 0 && *f < 18446744073709551616.0 &&
          static_cast<double>(static_cast<uint64_t>(*f)) == *f) {
        n->isUint = true;
        n->u = static_cast<uint64_t>(*f);
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat) errorf(gofmt::Sprintf("illegal number syntax: %q", text));
    return n;
  }

  std::string_view name_;
  std::vector<Item> items_;
  // Index of the item to be read next. It stays valid because the lexer returns at least one item.
  size_t idx_ = 0;
  size_t maxRead_ = 0;
  bool atEnd_ = false;
  const std::set<std::string, std::less<>>& funcs_;
  Parsed& out_;
  // Names in scope, oldest first, possibly with repeats. Leaving a branch removes the newest by
  // shrinking the list.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int depth_ = 0;
  // Line of the innermost action being parsed, or 0 outside of actions.
  int actionLine_ = 0;
};

}  // namespace

// The single place where failures become error values. On error the partly filled result is
// dropped, so callers get either all the trees or none.
Result<std::shared_ptr<Parsed>> Parse(std::string_view name, std::string_view text,
                                      const std::set<std::string, std::less<>>& knownFunctions) {
  auto out = std::make_shared<Parsed>();
  out->parseName = std::string(name);
  out->text = std::string(text);
  try {
    // Reads the copy of the text that the result owns, not the caller's view.
    Parser p(name, out->text, knownFunctions, *out);
    p.Run();
  } catch (const ParseFailure& f) {
    return Error(f.text, ErrorKind::Syntax);
  } catch (const std::bad_alloc&) {
    return Error(gofmt::Sprintf("template: %s: out of memory while parsing", name), ErrorKind::Syntax);
  }
  return out;
}

}  // namespace imgferry::internal::gotemplate::parse
