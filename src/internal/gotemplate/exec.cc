// The executor: walks a parsed template with a value as dot, writing text
// and printed values to an output buffer that is handed to the writer in
// chunks, so memory stays flat however long the output grows.
#include <algorithm>
#include <set>

#include "internal/gofmt/gofmt.h"
#include "internal/gotemplate/builtins.h"
#include "internal/gotemplate/parse.h"
#include "internal/gotemplate/template.h"

namespace imgferry::internal::gotemplate {

namespace {

using builtins::PType;
using parse::NodeType;

// Template invocations ({{template}}) nest at most this deep.
constexpr int kMaxTemplateDepth = 100;
// Control structures, parenthesised pipelines and template invocations
// together: the parser bounds each template's own nesting, this bounds a
// chain of invocations of deeply nested templates, which recursion would
// otherwise turn into a stack overflow.
constexpr int kMaxExecDepth = 400;
// The size is tested after text has been appended, so one long text or value can take the buffer
// well past this before it is handed on.
constexpr size_t kFlushSize = 32 * 1024;

// How a walk ended. Break and Continue travel upwards as ordinary return values through lists and
// if/with bodies until a range takes them; errors travel beside them in the Result.
enum class Flow { Normal, Break, Continue };

// Shared by reference between a template and the templates it invokes, so their text keeps its
// order and the size limit covers the whole execution, not each template.
struct Output {
  io::Writer& w;
  std::string buf;
  size_t flushed = 0;  // bytes handed to w so far
  size_t total() const { return flushed + buf.size(); }
  Result<> Flush() {
    if (buf.empty()) return Ok();
    auto r = w.Write(io::AsBytes(buf));
    // Counted and cleared even when the write failed: a later Flush then cannot send the same
    // bytes twice, and total() never goes down because of a flush.
    flushed += buf.size();
    buf.clear();
    return r;
  }
};

// The executor's view of a callable: a built-in or a registered function.
struct Callee {
  // Points into the map of registered functions or the built-in table, as call does, so a Callee
  // must not outlive either of them.
  const std::vector<PType>* params;
  std::optional<PType> variadic;
  const FuncBody* call;
  // Lets evalCall give and, or and call their special handling by name only when the name was not
  // taken over by a registered function.
  bool builtin;
};

// Raw has no counterpart in Param, so a registered function cannot tell a missing value from nil:
// for an Any parameter both arrive as nil.
PType toPType(Param p) {
  switch (p) {
    case Param::Any: return PType::Any;
    case Param::String: return PType::String;
    case Param::Int: return PType::Int;
    case Param::Float: return PType::Float;
    case Param::Bool: return PType::Bool;
    case Param::List: return PType::List;
  }
  return PType::Any;
}

// Registered functions with their parameter types translated once.
struct Compiled {
  std::vector<PType> params;
  std::optional<PType> variadic;
  FuncBody call;
};

// Executes one template tree. Each {{template}} gets a new State with its own variables and
// position, while the parsed text, functions, output and nesting counter are shared. These are
// held by reference or pointer and must outlive the State.
class State {
 public:
  State(const parse::Parsed& parsed, const std::map<std::string, Compiled, std::less<>>& funcs, Output& out,
        const parse::Tree& tmpl, int templateDepth, int* nesting)
      : parsed_(parsed), funcs_(funcs), out_(out), tmpl_(tmpl), depth_(templateDepth), nesting_(nesting) {}

  Result<> Run(const Value& data) {
    // "$" goes in first and lies below every later mark, so no pop removes it and a lookup of "$"
    // finds the data this template was given.
    vars_.push_back({"$", data});
    // The Flow is dropped here, so a break or continue cannot leave the template it was written
    // in.
    auto r = walk(data, *tmpl_.root);
    if (!r) return r.error();
    return Ok();
  }

 private:
  struct Var {
    std::string name;
    Value value;
  };

  // ---- errors and positions ----

  void at(const parse::Node* n) { node_ = n; }

  Error errorf(const std::string& msg) const {
    if (!node_) return Error(gofmt::Sprintf("template: %s: %s", tmpl_.name, msg), ErrorKind::InvalidArgument);
    // Keeps the offset within the text, as substr would throw for one past its end.
    size_t pos = std::min(node_->pos, parsed_.text.size());
    std::string_view text = std::string_view(parsed_.text).substr(0, pos);
    size_t nl = text.rfind('\n');
    size_t byteNum = nl == std::string_view::npos ? pos : pos - (nl + 1);
    size_t lineNum = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    std::string context = node_->String();
    if (context.size() > 20) context = gofmt::Sprintf("%.20s...", context);
    return Error(gofmt::Sprintf("template: %s:%d:%d: executing %q at <%s>: %s", parsed_.parseName, lineNum,
                                byteNum, tmpl_.name, context, msg),
                 ErrorKind::InvalidArgument);
  }

  // ---- variables ----

  size_t mark() const { return vars_.size(); }
  // Drops the variables pushed since the matching mark(). Assignments made to older variables
  // stay: after an if body runs {{$x = 2}}, an outer $x still holds 2.
  void pop(size_t m) { vars_.resize(m); }
  void push(const std::string& name, Value v) { vars_.push_back({name, std::move(v)}); }
  Result<> setVar(const std::string& name, Value v) {
    // Searches from the newest variable down, so an inner declaration hides an outer one of the
    // same name. varValue must search in the same direction, or reads and assignments would reach
    // different variables.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = std::move(v);
        return Ok();
      }
    }
    return errorf("undefined variable: " + name);
  }
  // n counts from the top of the stack starting at 1, so 1 is the variable pushed last. At least n
  // variables must be present.
  void setTopVar(size_t n, Value v) { vars_[vars_.size() - n].value = std::move(v); }
  Result<Value> varValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].name == name) return vars_[i].value;
    return errorf("undefined variable: " + name);
  }

  // ---- output ----

  Error outputTooLarge() const {
    return errorf(gofmt::Sprintf("output exceeds the limit of %d bytes", kMaxOutputSize)).WithKind(ErrorKind::TooLarge);
  }

  Result<> write(std::string_view s) {
    // Subtracts instead of adding so that the sum cannot overflow. The min keeps the difference
    // from wrapping below zero once the total is past the limit. Nothing is appended on failure.
    if (s.size() > kMaxOutputSize - std::min(out_.total(), kMaxOutputSize)) return outputTooLarge();
    out_.buf += s;
    if (out_.buf.size() >= kFlushSize) return out_.Flush();
    return Ok();
  }

  Result<> printValue(const parse::Node& n, const Value& v) {
    at(&n);
    if (v.kind() == Value::Kind::Func && !v.Text())
      return errorf(gofmt::Sprintf("can't print %s of type %s", n.String(), v.TypeName()));
    if (!v.IsValid()) return write("<no value>");
    // The length of a plain string is known beforehand, so write() can refuse it before the buffer
    // grows.
    if (v.kind() == Value::Kind::String && !v.Text()) return write(v.AsString());
    // Printed in place; a printed list or map is bounded by the data it
    // comes from, and what goes beyond the limit is never handed on.
    v.AppendTo(out_.buf);
    if (out_.total() > kMaxOutputSize) {
      out_.buf.clear();
      return outputTooLarge();
    }
    if (out_.buf.size() >= kFlushSize) return out_.Flush();
    return Ok();
  }

  // Every value a function makes is measured, whatever the function: a list
  // by its items and their texts.
  static Result<> checkResult(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::String:
        return CheckValueSize(v.AsString().size());
      case Value::Kind::List: {
        size_t bytes = 0;
        for (const auto& e : v.AsList()) bytes += e.AsString().size();
        return CheckValueSize(bytes, v.AsList().size());
      }
      default:
        return Ok();
    }
  }

  // Counts one level of recursion for as long as it lives.
  class Nest {
   public:
    // The counter belongs to ExecuteTemplate and is shared by nested States. Since the destructor
    // takes the level back, early returns on errors leave the count right.
    explicit Nest(int* n) : n_(n) { ++*n_; }
    ~Nest() { --*n_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    // Asked after the constructor has counted the new level, so level 400 is still allowed and
    // level 401 is refused.
    bool tooDeep() const { return *n_ > kMaxExecDepth; }

   private:
    int* n_;
  };

  // ---- walking ----

  Result<Flow> walk(const Value& dot, const parse::Node& node) {
    at(&node);
    switch (node.type) {
      case NodeType::Action: {
        const auto& a = static_cast<const parse::ActionNode&>(node);
        ASSIGN_OR_RETURN(Value val, evalPipeline(dot, a.pipe.get()));
        // An action that declares variables prints nothing.
        if (a.pipe->decl.empty()) RETURN_IF_ERROR(printValue(node, val));
        return Flow::Normal;
      }
      case NodeType::Break:
        return Flow::Break;
      case NodeType::Continue:
        return Flow::Continue;
      case NodeType::If:
      case NodeType::With:
        return walkIfOrWith(dot, static_cast<const parse::BranchNode&>(node));
      case NodeType::List:
        for (const auto& n : static_cast<const parse::ListNode&>(node).nodes) {
          ASSIGN_OR_RETURN(Flow f, walk(dot, *n));
          // Skips the rest of the list and passes the break or continue to whatever encloses it.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Range:
        return walkRange(dot, static_cast<const parse::BranchNode&>(node));
      case NodeType::Template:
        return walkTemplate(dot, static_cast<const parse::TemplateNode&>(node));
      case NodeType::Text:
        RETURN_IF_ERROR(write(static_cast<const parse::TextNode&>(node).text));
        return Flow::Normal;
      default:
        return errorf("unknown node: " + node.String());
    }
  }

  Result<Flow> walkIfOrWith(const Value& dot, const parse::BranchNode& node) {
    Nest nest(nesting_);
    if (nest.tooDeep()) return errorf(gofmt::Sprintf("exceeded maximum nesting depth (%d)", kMaxExecDepth));
    // Taken before the condition is evaluated, so that a variable declared in it, as in {{if $x :=
    // .A}}, is visible in both branches and gone after the end.
    size_t m = mark();
    auto val = evalPipeline(dot, node.pipe.get());
    if (!val) return val.error();
    Result<Flow> r = Flow::Normal;
    if (builtins::Truth(*val)) {
      // Only the main body of a with sees the new dot; its else part and both parts of an if keep
      // the old one.
      r = walk(node.type == NodeType::With ? *val : dot, *node.list);
    } else if (node.elseList) {
      r = walk(dot, *node.elseList);
    }
    // Runs for a break or continue too, because r is only passed on afterwards. Otherwise
    // variables of the body would pile up with each pass of an enclosing range.
    pop(m);
    return r;
  }

  // One pass of a range body; decides the loop variables first.
  Result<Flow> oneIteration(const parse::BranchNode& r, size_t m, const Value& index, const Value& elem) {
    const auto& decl = r.pipe->decl;
    if (!decl.empty()) {
      if (r.pipe->isAssign) {
        // With two variables the index comes first; with one, the element.
        RETURN_IF_ERROR(setVar(decl[0]->ident[0], decl.size() > 1 ? index : elem));
      } else {
        // evalPipeline has already pushed the declared variables in order, so for {{range $i, $e
        // := .L}} the element's slot is on top and the index lies second from the top. Each pass
        // overwrites these slots instead of pushing new ones.
        setTopVar(1, elem);
      }
    }
    if (decl.size() > 1) {
      if (r.pipe->isAssign)
        RETURN_IF_ERROR(setVar(decl[1]->ident[0], elem));
      else
        setTopVar(2, index);
    }
    auto f = walk(elem, *r.list);
    // m was taken above the loop variables, so this removes what the body declared and keeps their
    // slots for the next pass.
    pop(m);
    return f;
  }

  Result<Flow> walkRange(const Value& dot, const parse::BranchNode& r) {
    at(&r);
    Nest nest(nesting_);
    if (nest.tooDeep()) return errorf(gofmt::Sprintf("exceeded maximum nesting depth (%d)", kMaxExecDepth));
    // Taken before the pipeline declares the loop variables, so the pop below removes those as
    // well, whichever way rangeBody returned without an error.
    size_t outer = mark();
    auto res = rangeBody(dot, r);
    pop(outer);
    return res;
  }

  Result<Flow> rangeBody(const Value& dot, const parse::BranchNode& r) {
    ASSIGN_OR_RETURN(Value val, evalPipeline(dot, r.pipe.get()));
    // Lies above the loop variables. With only "$" on the stack, {{range $i, $e := .L}} gives
    // outer = 1 in walkRange and m = 3 here.
    size_t m = mark();
    bool ran = false;
    auto loop = [&](const Value& index, const Value& elem) -> Result<bool> {
      ran = true;
      ASSIGN_OR_RETURN(Flow f, oneIteration(r, m, index, elem));
      // Continue has already ended the body's walk, so it counts as going on, just like Normal.
      // Only Break stops the loop.
      return f != Flow::Break;
    };
    switch (val.kind()) {
      case Value::Kind::List: {
        // The reference stays good for the whole loop because val is a local that the loop does
        // not change, even if the body assigns to the variable the list came from.
        const List& items = val.AsList();
        for (size_t i = 0; i < items.size(); ++i) {
          ASSIGN_OR_RETURN(bool more, loop(Value::Int(static_cast<int64_t>(i)), items[i]));
          if (!more) break;
        }
        break;
      }
      case Value::Kind::Map:
        for (const auto& [k, v] : val.AsMap()) {
          ASSIGN_OR_RETURN(bool more, loop(Value::String(k), v));
          if (!more) break;
        }
        break;
      case Value::Kind::Int:
      case Value::Kind::Uint: {
        // An integer has no separate index and element. This is refused before the loop, so it
        // fails for 0 as well.
        if (r.pipe->decl.size() > 1)
          return errorf(gofmt::Sprintf("can't use %s to iterate over more than one variable", val.String()));
        bool isInt = val.kind() == Value::Kind::Int;
        // A negative count means no passes, and so the else part. Cast directly, -1 would become
        // the largest uint64_t and the loop would practically never end.
        uint64_t n = isInt ? (val.AsInt() < 0 ? 0 : static_cast<uint64_t>(val.AsInt())) : val.AsUint();
        for (uint64_t i = 0; i < n; ++i) {
          Value iv = isInt ? Value::Int(static_cast<int64_t>(i)) : Value::Uint(i);
          ASSIGN_OR_RETURN(bool more, loop(iv, iv));
          if (!more) break;
        }
        break;
      }
      case Value::Kind::Invalid:
        break;  // a missing value: nothing to do, not an error
      case Value::Kind::Nil:
        // A nil list or map behaves like an empty one: ran stays false and the else part is
        // walked. Other nils fall through to the error.
        if (val.IsNilList() || val.IsNilMap()) break;
        [[fallthrough]];
      default:
        return errorf("range can't iterate over " + val.String());
    }
    if (!ran && r.elseList) {
      // A {{break}} in the else part ends this range only; {{continue}}
      // goes on to the enclosing one.
      ASSIGN_OR_RETURN(Flow f, walk(dot, *r.elseList));
      return f == Flow::Break ? Flow::Normal : f;
    }
    return Flow::Normal;
  }

  Result<Flow> walkTemplate(const Value& dot, const parse::TemplateNode& t) {
    at(&t);
    auto it = parsed_.trees.find(t.name);
    if (it == parsed_.trees.end()) return errorf(gofmt::Sprintf("template %q not defined", t.name));
    // The executed template has depth 0 and each invocation adds one, so a chain of 100
    // invocations passes and the next is refused.
    if (depth_ >= kMaxTemplateDepth)
      return errorf(gofmt::Sprintf("exceeded maximum template depth (%d)", kMaxTemplateDepth));
    Nest nest(nesting_);
    if (nest.tooDeep()) return errorf(gofmt::Sprintf("exceeded maximum nesting depth (%d)", kMaxExecDepth));
    // Without a pipeline the invoked template gets no value as dot, not the caller's dot; printing
    // it there gives "<no value>".
    Value newDot;
    if (t.pipe) {
      // Evaluated by the calling State, so the argument can use the caller's variables.
      ASSIGN_OR_RETURN(newDot, evalPipeline(dot, t.pipe.get()));
    }
    // No dynamic scoping: the invoked template sees only "$".
    State inner(parsed_, funcs_, out_, *it->second, depth_ + 1, nesting_);
    RETURN_IF_ERROR(inner.Run(newDot));
    return Flow::Normal;
  }

  // ---- evaluation ----

  // Nil of no particular type turns into no value at the end of each command,
  // as an empty interface holding nothing does.
  static Value lovely(Value v) {
    if (v.kind() == Value::Kind::Nil && !v.Text() && v.TypeName() == "interface {}") return Value();
    return v;
  }

  Result<Value> evalPipeline(const Value& dot, const parse::PipeNode* pipe) {
    if (!pipe) return Value();
    at(pipe);
    // Parenthesised pipelines come back here through evalCommand and evalArg, so counting at this
    // point bounds expressions nested in each other as well.
    Nest nest(nesting_);
    if (nest.tooDeep()) return errorf(gofmt::Sprintf("exceeded maximum nesting depth (%d)", kMaxExecDepth));
    Value value;
    bool have = false;
    for (const auto& cmd : pipe->cmds) {
      // Each command gets the previous result as its extra last argument. A null pointer means
      // nothing was piped in, while a pointer to no value still counts as an argument; have keeps
      // the two apart.
      ASSIGN_OR_RETURN(Value v, evalCommand(dot, *cmd, have ? &value : nullptr));
      value = lovely(std::move(v));
      have = true;
    }
    for (const auto& var : pipe->decl) {
      // Both forms store the result of the last command. "=" needs a variable that exists already,
      // while ":=" pushes a new one, which may hide an older one until the enclosing block pops
      // it.
      if (pipe->isAssign) {
        RETURN_IF_ERROR(setVar(var->ident[0], value));
      } else {
        push(var->ident[0], value);
      }
    }
    return value;
  }

  Result<> notAFunction(const std::vector<parse::NodePtr>& args, const Value* final) {
    // args[0] is the operand itself, so a size of 1 means no arguments. Callers that pass an empty
    // list must pass a null final too, since the message reads args[0].
    if (args.size() > 1 || final)
      return errorf("can't give argument to non-function " + args[0]->String());
    return Ok();
  }

  Result<Value> evalCommand(const Value& dot, const parse::CommandNode& cmd, const Value* final) {
    const parse::Node& first = *cmd.args[0];
    switch (first.type) {
      case NodeType::Field:
        return evalFieldNode(dot, static_cast<const parse::FieldNode&>(first), cmd.args, final);
      case NodeType::Chain:
        return evalChainNode(dot, static_cast<const parse::ChainNode&>(first), cmd.args, final);
      case NodeType::Identifier:
        return evalFunction(dot, static_cast<const parse::IdentifierNode&>(first), cmd, cmd.args, final);
      case NodeType::Pipe:
        // A parenthesised pipeline yields a plain value, so {{(f) 1}} is refused before anything
        // inside the parentheses is evaluated.
        RETURN_IF_ERROR(notAFunction(cmd.args, final));
        return evalPipeline(dot, static_cast<const parse::PipeNode*>(&first));
      case NodeType::Variable:
        return evalVariableNode(dot, static_cast<const parse::VariableNode&>(first), cmd.args, final);
      default:
        break;
    }
    at(&first);
    RETURN_IF_ERROR(notAFunction(cmd.args, final));
    switch (first.type) {
      case NodeType::Bool:
        return Value::Bool(static_cast<const parse::BoolNode&>(first).value);
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        return errorf("nil is not a command");
      case NodeType::Number:
        return idealConstant(static_cast<const parse::NumberNode&>(first));
      case NodeType::String:
        return Value::String(static_cast<const parse::StringNode&>(first).text);
      default:
        return errorf(gofmt::Sprintf("can't evaluate command %q", first.String()));
    }
  }

  // Gives a number literal its type where the parameter does not ask for one. The spelling decides
  // first: 1.5 and 1e3 become Float even if the literal is also marked as an integer.
  Result<Value> idealConstant(const parse::NumberNode& c) {
    at(&c);
    const std::string& t = c.text;
    // Hex digits and quoted characters may contain an e without being floats, as in 0x1e and 'e'.
    // A p marks a hex float such as 0x1p4, which is therefore not taken for a hex integer.
    bool isHexInt = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string::npos;
    bool isRuneInt = !t.empty() && t[0] == '\'';
    if (c.isFloat && !isHexInt && !isRuneInt && t.find_first_of(".eEpP") != std::string::npos) return Value::Float(c.f);
    if (c.isInt) return Value::Int(c.i);
    // Reached by literals that fit only an unsigned integer, such as 18446744073709551615.
    if (c.isUint) return errorf(t + " overflows int");
    return Value();
  }

  Result<Value> evalFieldNode(const Value& dot, const parse::FieldNode& field,
                              const std::vector<parse::NodePtr>& args, const Value* final) {
    at(&field);
    return evalFieldChain(dot, dot, field, field.ident, 0, args, final);
  }

  Result<Value> evalChainNode(const Value& dot, const parse::ChainNode& chain,
                              const std::vector<parse::NodePtr>& args, const Value* final) {
    at(&chain);
    if (chain.node->type == NodeType::Nil) return errorf("indirection through explicit nil in " + chain.String());
    // Raw lets a missing value through unchanged, so a field of it gives no value again instead of
    // an error.
    ASSIGN_OR_RETURN(Value pipe, evalArg(dot, PType::Raw, *chain.node));
    return evalFieldChain(dot, pipe, chain, chain.field, 0, args, final);
  }

  Result<Value> evalVariableNode(const Value& dot, const parse::VariableNode& variable,
                                 const std::vector<parse::NodePtr>& args, const Value* final) {
    at(&variable);
    ASSIGN_OR_RETURN(Value value, varValue(variable.ident[0]));
    if (variable.ident.size() == 1) {
      RETURN_IF_ERROR(notAFunction(args, final));
      return value;
    }
    // ident[0] is the variable's own name, so the fields start at 1: $x.A.B has the idents $x, A
    // and B.
    return evalFieldChain(dot, value, variable, variable.ident, 1, args, final);
  }

  // Walks .X.Y.Z from receiver, starting at ident[from]. Only the last field
  // sees the command's arguments (fields cannot take any).
  Result<Value> evalFieldChain(const Value& dot, Value receiver, const parse::Node& node,
                               const std::vector<std::string>& ident, size_t from,
                               const std::vector<parse::NodePtr>& args, const Value* final) {
    static const std::vector<parse::NodePtr> kNoArgs;
    // Stops before the last field, which needs the arguments. For .A.B.C from 0 it resolves A and
    // B, and C is left to the call below; for .A it does not run at all. ident must hold at least
    // one field from that index on.
    for (size_t i = from; i + 1 < ident.size(); ++i) {
      ASSIGN_OR_RETURN(receiver, evalField(dot, ident[i], node, kNoArgs, nullptr, receiver));
    }
    return evalField(dot, ident.back(), node, args, final, receiver);
  }

  Result<Value> evalField(const Value& /*dot*/, const std::string& fieldName, const parse::Node& node,
                          const std::vector<parse::NodePtr>& args, const Value* final, const Value& receiver) {
    at(&node);
    // No value spreads through a chain: if .M is a map without key a, then .M.a.b gives no value
    // instead of failing at b.
    if (!receiver.IsValid()) return Value();
    std::string typ = receiver.TypeName();
    bool hasArgs = args.size() > 1 || final;
    switch (receiver.kind()) {
      case Value::Kind::Struct:
        if (const Value* f = receiver.Lookup(fieldName)) {
          if (hasArgs) return errorf(fieldName + " has arguments but cannot be invoked as function");
          return *f;
        }
        break;
      case Value::Kind::Map:
        if (hasArgs) return errorf(fieldName + " is not a method but has arguments");
        if (const Value* f = receiver.Lookup(fieldName)) return *f;
        // A key that is not there is no error in a map, whereas an unknown field of a struct ends
        // in the error at the bottom.
        return Value();
      case Value::Kind::Nil:
        if (receiver.IsNilMap()) {
          if (hasArgs) return errorf(fieldName + " is not a method but has arguments");
          return Value();
        }
        if (!receiver.IsNilList()) return errorf(gofmt::Sprintf("nil pointer evaluating %s.%s", typ, fieldName));
        break;
      default:
        break;
    }
    return errorf(gofmt::Sprintf("can't evaluate field %s in type %s", fieldName, typ));
  }

  std::optional<Callee> findFunction(std::string_view name) const {
    // Registered functions are looked up first, so they replace built-ins of the same name.
    if (auto it = funcs_.find(name); it != funcs_.end())
      return Callee{&it->second.params, it->second.variadic, &it->second.call, false};
    const auto& table = builtins::Table();
    if (auto it = table.find(name); it != table.end())
      return Callee{&it->second.params, it->second.variadic, &it->second.call, true};
    return std::nullopt;
  }

  Result<Value> evalFunction(const Value& dot, const parse::IdentifierNode& node, const parse::Node& cmd,
                             const std::vector<parse::NodePtr>& args, const Value* final) {
    at(&node);
    auto fn = findFunction(node.ident);
    if (!fn) return errorf(gofmt::Sprintf("%q is not a defined function", node.ident));
    return evalCall(dot, *fn, cmd, node.ident, args, final);
  }

  Result<Value> evalCall(const Value& dot, const Callee& fn, const parse::Node& node, const std::string& name,
                         const std::vector<parse::NodePtr>& allArgs, const Value* final) {
    // allArgs[0] is the function's own name, when there are arguments at all.
    std::span<const parse::NodePtr> args;
    // An identifier used as an argument comes from evalArg with an empty list, where subspan(1)
    // would be out of range.
    if (!allArgs.empty()) args = std::span<const parse::NodePtr>(allArgs).subspan(1);
    // The piped value counts as the last argument. For {{3 | f 1 2}}, args holds 1 and 2 and numIn
    // is 3.
    size_t numIn = args.size() + (final ? 1 : 0);
    size_t numFixed = fn.params->size();
    if (fn.variadic) {
      if (numIn < numFixed)
        return errorf(gofmt::Sprintf("wrong number of args for %s: want at least %d got %d", name, numFixed,
                                     args.size()));
    } else if (numIn != numFixed) {
      return errorf(gofmt::Sprintf("wrong number of args for %s: want %d got %d", name, numFixed, numIn));
    }
    // Reading the variadic type is valid because the checks above let an index past the fixed
    // parameters occur only for a variadic function.
    auto paramType = [&](size_t i) { return i < numFixed ? (*fn.params)[i] : *fn.variadic; };

    // and/or stop at the first operand that decides the result.
    if (fn.builtin && (name == "and" || name == "or")) {
      Value v;
      for (const auto& arg : args) {
        ASSIGN_OR_RETURN(v, evalArg(dot, PType::Raw, *arg));
        // Returns the operand itself, not a bool. {{or 0 "" 5 .X}} gives 5 and never evaluates .X;
        // {{and 1 0 .X}} gives 0. If no operand decides, v ends up as the last one.
        if (builtins::Truth(v) == (name == "or")) return v;
      }
      // The piped value is already computed, so there is nothing left to skip. As the last operand
      // it is the result whatever its truth.
      if (final) {
        ASSIGN_OR_RETURN(v, validateType(*final, PType::Raw));
      }
      return v;
    }

    std::vector<Value> argv;
    // One more than numIn leaves room for the extra name that call gets in front. The arity check
    // and paramType do not count that name.
    argv.reserve(numIn + 1);
    if (fn.builtin && name == "call") {
      // The callee's name in the template, for call's own messages.
      argv.push_back(Value::String(args.empty() ? final->String() : args[0]->String()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      ASSIGN_OR_RETURN(Value v, evalArg(dot, paramType(i), *args[i]));
      argv.push_back(std::move(v));
    }
    if (final) {
      ASSIGN_OR_RETURN(Value v, validateType(*final, paramType(numIn - 1)));
      argv.push_back(std::move(v));
    }
    Result<Value> r = Value();
    // Turns a std::exception thrown by a function into an ordinary error, which then gets the
    // template position below like any other failure.
    try {
      r = (*fn.call)(argv);
    } catch (const std::exception& e) {
      r = Error(e.what(), ErrorKind::Internal);
    }
    if (r) {
      // An oversized result is replaced by an error here, before the failure check, so it is
      // reported as a failed call of this function.
      if (auto sized = checkResult(*r); !sized) r = sized.error();
    }
    if (!r) {
      // Evaluating the arguments has moved the position to the last of them; this sets it back to
      // the call before the error is built.
      at(&node);
      return errorf("error calling " + name + ": " + r.error().Text()).WithCause(r.error());
    }
    return r;
  }

  static bool canBeNil(PType t) { return t == PType::Raw || t == PType::Any || t == PType::List; }

  // Checks a computed value against a parameter type and converts in a few cases: missing values
  // become nil or an empty list where the type allows it, and Uint may become Int. Otherwise the
  // kinds must match exactly; an Int is not accepted for a Float.
  Result<Value> validateType(const Value& value, PType typ) {
    if (!value.IsValid()) {
      switch (typ) {
        case PType::Raw: return Value();
        case PType::Any: return Value::Nil();
        case PType::List: return Value::MakeList({});
        default: return errorf(std::string("invalid value; expected ") + builtins::PTypeName(typ));
      }
    }
    auto wrong = [&] {
      return errorf(gofmt::Sprintf("wrong type for value; expected %s; got %s", builtins::PTypeName(typ),
                                   value.TypeName()));
    };
    switch (typ) {
      case PType::Raw:
      case PType::Any:
        return value;
      case PType::String:
        if (value.kind() == Value::Kind::String) return value;
        return wrong();
      case PType::Int:
        if (value.kind() == Value::Kind::Int) return value;
        // Only values an int64_t can hold are converted; larger ones would turn negative and are
        // refused as a wrong type.
        if (value.kind() == Value::Kind::Uint && value.AsUint() <= static_cast<uint64_t>(INT64_MAX))
          return Value::Int(static_cast<int64_t>(value.AsUint()));
        return wrong();
      case PType::Float:
        if (value.kind() == Value::Kind::Float) return value;
        return wrong();
      case PType::Bool:
        if (value.kind() == Value::Kind::Bool) return value;
        return wrong();
      case PType::List:
        if (value.kind() == Value::Kind::List) return value;
        // Functions with a List parameter thus get a real list and need not deal with a nil one.
        if (value.IsNilList()) return Value::MakeList({});
        return wrong();
    }
    return value;
  }

  // Evaluates one argument for a parameter of type typ. Nodes whose value is known only by
  // evaluating them go through validateType; literals are matched against the type by their node
  // in the second switch.
  Result<Value> evalArg(const Value& dot, PType typ, const parse::Node& n) {
    static const std::vector<parse::NodePtr> kNoArgs;
    at(&n);
    switch (n.type) {
      case NodeType::Dot:
        return validateType(dot, typ);
      case NodeType::Nil:
        // Passes on no value, which validateType turns into what the parameter expects: no value
        // for Raw, nil for Any, an empty list for List.
        if (canBeNil(typ)) return validateType(Value(), typ);
        return errorf(std::string("cannot assign nil to ") + builtins::PTypeName(typ));
      case NodeType::Field: {
        ASSIGN_OR_RETURN(Value v, evalFieldChain(dot, dot, n, static_cast<const parse::FieldNode&>(n).ident, 0,
                                                 kNoArgs, nullptr));
        return validateType(v, typ);
      }
      case NodeType::Variable: {
        ASSIGN_OR_RETURN(Value v, evalVariableNode(dot, static_cast<const parse::VariableNode&>(n), kNoArgs, nullptr));
        return validateType(v, typ);
      }
      case NodeType::Pipe: {
        ASSIGN_OR_RETURN(Value v, evalPipeline(dot, static_cast<const parse::PipeNode*>(&n)));
        return validateType(v, typ);
      }
      case NodeType::Identifier: {
        const auto& id = static_cast<const parse::IdentifierNode&>(n);
        // A bare function name as an argument is called without arguments, and its result is
        // passed on. A function that requires arguments has to be put in parentheses with them.
        ASSIGN_OR_RETURN(Value v, evalFunction(dot, id, id, kNoArgs, nullptr));
        return validateType(v, typ);
      }
      case NodeType::Chain: {
        ASSIGN_OR_RETURN(Value v, evalChainNode(dot, static_cast<const parse::ChainNode&>(n), kNoArgs, nullptr));
        return validateType(v, typ);
      }
      default:
        break;
    }
    switch (typ) {
      case PType::Bool:
        if (n.type == NodeType::Bool) return Value::Bool(static_cast<const parse::BoolNode&>(n).value);
        return errorf("expected bool; found " + n.String());
      case PType::String:
        if (n.type == NodeType::String) return Value::String(static_cast<const parse::StringNode&>(n).text);
        return errorf("expected string; found " + n.String());
      case PType::Int:
        if (n.type == NodeType::Number && static_cast<const parse::NumberNode&>(n).isInt)
          return Value::Int(static_cast<const parse::NumberNode&>(n).i);
        return errorf("expected integer; found " + n.String());
      case PType::Float:
        // The parser's flag decides, so a literal marked as both integer and float fits Int and
        // Float parameters alike, unlike a computed Int.
        if (n.type == NodeType::Number && static_cast<const parse::NumberNode&>(n).isFloat)
          return Value::Float(static_cast<const parse::NumberNode&>(n).f);
        return errorf("expected float; found " + n.String());
      case PType::Raw:
      case PType::Any:
        switch (n.type) {
          case NodeType::Bool: return Value::Bool(static_cast<const parse::BoolNode&>(n).value);
          case NodeType::Number: return idealConstant(static_cast<const parse::NumberNode&>(n));
          case NodeType::String: return Value::String(static_cast<const parse::StringNode&>(n).text);
          default: break;
        }
        break;
      // No literal makes a list, so this ends in the error below.
      case PType::List:
        break;
    }
    return errorf(gofmt::Sprintf("can't handle %s for arg of type %s", n.String(), builtins::PTypeName(typ)));
  }

  const parse::Parsed& parsed_;
  const std::map<std::string, Compiled, std::less<>>& funcs_;
  Output& out_;
  const parse::Tree& tmpl_;
  int depth_;
  int* nesting_;
  // The node errors are reported at, null until the first at(). Each State has its own, so an
  // invocation does not disturb the caller's position.
  const parse::Node* node_ = nullptr;
  // A stack, oldest first, with "$" at the bottom. Blocks restore its height with mark() and
  // pop().
  std::vector<Var> vars_;
};

}  // namespace

Template::Template(std::string name) : name_(std::move(name)), funcs_(std::make_shared<FuncMap>()) {}

Template& Template::Funcs(const FuncMap& funcs) {
  // Changes a copy and then swaps the pointer, so whoever else holds the old map still sees it
  // unchanged. A function of the same name is replaced.
  auto merged = std::make_shared<FuncMap>(*funcs_);
  for (const auto& [k, v] : funcs) merged->insert_or_assign(k, v);
  funcs_ = std::move(merged);
  return *this;
}

Result<> Template::Parse(std::string_view text) {
  // The parser gets the names known at this moment, so functions have to be registered before
  // Parse. Which function a name stands for is settled only at execution, from the funcs_ of that
  // time.
  std::set<std::string, std::less<>> known;
  for (const auto& [k, v] : builtins::Table()) known.insert(k);
  for (const auto& [k, v] : *funcs_) known.insert(k);
  ASSIGN_OR_RETURN(auto parsed, parse::Parse(name_, text, known));
  auto tree = std::make_shared<Tree>();
  tree->parsed = std::move(parsed);
  // Set only after parsing has succeeded, so a failed Parse leaves the earlier tree in use. A
  // successful one replaces it whole, without merging the templates of both.
  tree_ = std::move(tree);
  return Ok();
}

Result<> Template::Execute(io::Writer& w, const Value& data) const { return ExecuteTemplate(w, name_, data); }

Result<> Template::ExecuteTemplate(io::Writer& w, std::string_view name, const Value& data) const {
  // Stays null both when nothing has been parsed yet and when the name is unknown; the two share
  // the messages below.
  const parse::Tree* tmpl = nullptr;
  if (tree_) {
    auto it = tree_->parsed->trees.find(name);
    if (it != tree_->parsed->trees.end()) tmpl = it->second.get();
  }
  if (!tmpl) {
    if (name == name_)
      return Error(gofmt::Sprintf("template: %s: %q is an incomplete or empty template", name_, name_),
                   ErrorKind::InvalidArgument);
    return Error(gofmt::Sprintf("template: no template %q associated with template %q", name, name_),
                 ErrorKind::InvalidArgument);
  }
  // Built anew for each execution from the current functions. It has to live until Run returns,
  // because the State and its Callees point into it.
  std::map<std::string, Compiled, std::less<>> compiled;
  for (const auto& [k, f] : *funcs_) {
    Compiled c;
    for (Param p : f.Params) c.params.push_back(toPType(p));
    if (f.Variadic) c.variadic = toPType(*f.Variadic);
    c.call = f.Call;
    compiled.emplace(k, std::move(c));
  }
  Output out{w, {}};
  // One counter for the whole execution, handed by pointer to each nested State.
  int nesting = 0;
  State s(*tree_->parsed, compiled, out, *tmpl, 0, &nesting);
  auto r = s.Run(data);
  // What was produced before a failure is still written, as a streaming
  // writer would have done.
  auto f = out.Flush();
  // The execution error comes first; a flush error is returned only when the run itself succeeded.
  if (!r) return r;
  return f;
}

Result<std::string> Template::ExecuteToString(const Value& data) const {
  io::StringWriter w;
  // On failure the text collected so far is dropped along with the writer, so the caller gets
  // either the complete output or an error.
  RETURN_IF_ERROR(Execute(w, data));
  return w.Take();
}

}  // namespace imgferry::internal::gotemplate
