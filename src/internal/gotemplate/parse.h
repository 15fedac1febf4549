// The lexer, the syntax tree and the parser of the template language.
// Internal to the gotemplate module.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/gotemplate/template.h"

namespace imgferry::internal::gotemplate::parse {

// Nesting (parentheses and control structures together) beyond this is
// refused: the parser and the executor recurse once per level.
inline constexpr int kMaxDepth = 200;

enum class ItemType {
  Error,
  Bool,
  Char,          // a printable ASCII character not otherwise used (",")
  CharConstant,  // 'x'
  Assign,        // =
  Declare,       // :=
  Eof,
  Field,         // .Name
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,      // $x or $
  // Keywords; everything after Keyword is one.
  Keyword,
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType typ = ItemType::Eof;
  size_t pos = 0;
  std::string val;
  int line = 1;
  // How the item appears in "unexpected ..." messages.
  std::string String() const;
};

// Splits input into items. The last item is Eof, or Error at the first
// lexical error.
std::vector<Item> Lex(std::string_view input);

enum class NodeType {
  Text,
  Action,
  If,
  Range,
  With,
  Break,
  Continue,
  List,
  Pipe,
  Command,
  Field,
  Chain,
  Variable,
  Identifier,
  Dot,
  Nil,
  Bool,
  Number,
  String,
  Template,
  Else,  // only while parsing
  End,   // only while parsing
};

struct Node {
  Node(NodeType t, size_t p, int l) : type(t), pos(p), line(l) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The node in template syntax, for error messages.
  virtual void WriteTo(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }

  NodeType type;
  size_t pos;
  int line;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode final : Node {
  ListNode(size_t p, int l) : Node(NodeType::List, p, l) {}
  void WriteTo(std::string& out) const override;
  std::vector<NodePtr> nodes;
};

struct TextNode final : Node {
  TextNode(size_t p, int l, std::string t) : Node(NodeType::Text, p, l), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += text; }
  std::string text;
};

// $x or $x.Field1.Field2: ident[0] is the variable, the rest field names.
struct VariableNode final : Node {
  VariableNode(size_t p, int l) : Node(NodeType::Variable, p, l) {}
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

struct CommandNode final : Node {
  CommandNode(size_t p, int l) : Node(NodeType::Command, p, l) {}
  void WriteTo(std::string& out) const override;
  std::vector<NodePtr> args;
};

struct PipeNode final : Node {
  PipeNode(size_t p, int l) : Node(NodeType::Pipe, p, l) {}
  void WriteTo(std::string& out) const override;
  bool isAssign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode final : Node {
  ActionNode(size_t p, int l) : Node(NodeType::Action, p, l) {}
  void WriteTo(std::string& out) const override;
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode final : Node {
  BranchNode(NodeType t, size_t p, int l) : Node(t, p, l) {}
  void WriteTo(std::string& out) const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null
};

// .A.B: ident holds "A", "B".
struct FieldNode final : Node {
  FieldNode(size_t p, int l) : Node(NodeType::Field, p, l) {}
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

// (pipeline).A.B
struct ChainNode final : Node {
  ChainNode(size_t p, int l) : Node(NodeType::Chain, p, l) {}
  void WriteTo(std::string& out) const override;
  NodePtr node;
  std::vector<std::string> field;
};

struct IdentifierNode final : Node {
  IdentifierNode(size_t p, int l, std::string i) : Node(NodeType::Identifier, p, l), ident(std::move(i)) {}
  void WriteTo(std::string& out) const override { out += ident; }
  std::string ident;
};

// Dot, nil, break, continue, else and end carry nothing but their place.
struct SimpleNode final : Node {
  SimpleNode(NodeType t, size_t p, int l) : Node(t, p, l) {}
  void WriteTo(std::string& out) const override;
};

struct BoolNode final : Node {
  BoolNode(size_t p, int l, bool v) : Node(NodeType::Bool, p, l), value(v) {}
  void WriteTo(std::string& out) const override { out += value ? "true" : "false"; }
  bool value;
};

struct NumberNode final : Node {
  NumberNode(size_t p, int l) : Node(NodeType::Number, p, l) {}
  void WriteTo(std::string& out) const override { out += text; }
  bool isInt = false, isUint = false, isFloat = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
};

struct StringNode final : Node {
  StringNode(size_t p, int l) : Node(NodeType::String, p, l) {}
  void WriteTo(std::string& out) const override { out += quoted; }
  std::string quoted;  // as written
  std::string text;    // the value
};

// {{template "name" pipeline}}
struct TemplateNode final : Node {
  TemplateNode(size_t p, int l) : Node(NodeType::Template, p, l) {}
  void WriteTo(std::string& out) const override;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

// One parsed template: the main text or a {{define}}.
struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
};

// Everything one Parse produced.
struct Parsed {
  std::string parseName;  // the name of the template that was parsed
  std::string text;       // its source, for positions in error messages
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
};

// Parses text. knownFunctions tells which identifiers name functions.
Result<std::shared_ptr<Parsed>> Parse(std::string_view name, std::string_view text,
                                      const std::set<std::string, std::less<>>& knownFunctions);

// Go's strconv.Unquote for "..." and `...` literals (and 'x' runes).
Result<std::string> Unquote(std::string_view quoted);

}  // namespace imgferry::internal::gotemplate::parse

namespace imgferry::internal::gotemplate {
struct Template::Tree {
  std::shared_ptr<parse::Parsed> parsed;
};
}  // namespace imgferry::internal::gotemplate
