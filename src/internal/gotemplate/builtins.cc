#include "internal/gotemplate/builtins.h"

#include <algorithm>

#include "internal/gofmt/gofmt.h"
#include "internal/gotemplate/template.h"

namespace imgferry::internal::gotemplate {

Result<> CheckValueSize(size_t bytes, size_t items) {
  const size_t itemBytes = items > kMaxOutputSize / kListItemCost ? kMaxOutputSize + 1 : items * kListItemCost;
  if (bytes > kMaxOutputSize || itemBytes > kMaxOutputSize - std::min(bytes, kMaxOutputSize))
    return Errorf("result exceeds the limit of %d bytes", kMaxOutputSize).WithKind(ErrorKind::TooLarge);
  return Ok();
}

std::string HTMLEscapeString(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  for (char c : s) {
    if (out.size() > limit) break;
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscapeString(std::string_view s, size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(s.size(), limit));
  for (size_t i = 0; i < s.size() && out.size() <= limit;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = gofmt::DecodeRune(s, i);
    if (gofmt::IsPrint(r))
      out.append(s.substr(i, n));
    else
      out += gofmt::Sprintf("\\u%04X", static_cast<uint64_t>(r));
    i += n;
  }
  return out;
}

std::string QueryEscape(std::string_view s, size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(s.size(), limit));
  for (char ch : s) {
    if (out.size() > limit) break;
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace builtins {

namespace {

using Kind = Value::Kind;

Error fail(std::string text) { return Error(std::move(text), ErrorKind::InvalidArgument); }

// An untyped nil behaves as no value at all in the built-ins (Go looks
// through the empty interface holding it).
Value indirectInterface(const Value& v) {
  if (v.kind() == Kind::Nil && !v.IsNilList() && !v.IsNilMap() && v.TypeName() == "interface {}") return Value();
  return v;
}

bool isNilPointer(const Value& v) { return v.kind() == Kind::Nil && !v.IsNilList() && !v.IsNilMap(); }

// fmt's %v, except that nothing at all prints as "<nil>" as well.
std::string str(const Value& v) { return v.String(); }

enum class BasicKind { Invalid, Bool, Int, Float, String, Uint };

BasicKind basicKind(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return BasicKind::Bool;
    case Kind::Int: return BasicKind::Int;
    case Kind::Uint: return BasicKind::Uint;
    case Kind::Float: return BasicKind::Float;
    case Kind::String: return BasicKind::String;
    default: return BasicKind::Invalid;
  }
}

// The reflect-like kind of a value that is not basic, for nil comparisons.
enum class RefKind { Invalid, Pointer, List, Map, Struct, Func, Basic };

RefKind refKind(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid: return RefKind::Invalid;
    case Kind::Nil: return v.IsNilList() ? RefKind::List : v.IsNilMap() ? RefKind::Map : RefKind::Pointer;
    case Kind::List: return RefKind::List;
    case Kind::Map: return RefKind::Map;
    case Kind::Struct: return RefKind::Struct;
    case Kind::Func: return RefKind::Func;
    default: return RefKind::Basic;
  }
}

bool isNil(const Value& v) { return !v.IsValid() || v.kind() == Kind::Nil; }

// == on two values of comparable types; lists, maps and functions inside
// structs are not comparable.
Result<bool> equalValues(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::Int: return a.AsInt() == b.AsInt();
    case Kind::Uint: return a.AsUint() == b.AsUint();
    case Kind::Float: return a.AsFloat() == b.AsFloat();
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::Struct: {
      if (a.TypeName() != b.TypeName()) return false;
      const Fields& fa = a.AsFields();
      const Fields& fb = b.AsFields();
      if (fa.size() != fb.size()) return false;
      bool eq = true;
      for (size_t i = 0; i < fa.size(); ++i) {
        auto r = equalValues(fa[i].second, fb[i].second);
        if (!r) return r;
        eq = eq && *r;
      }
      return eq;
    }
    default:
      return fail("runtime error: comparing uncomparable type " + a.TypeName());
  }
}

Result<Value> eq(std::span<const Value> args) {
  Value arg1 = indirectInterface(args[0]);
  if (args.size() < 2) return fail("missing argument for comparison");
  BasicKind k1 = basicKind(arg1);
  for (size_t i = 1; i < args.size(); ++i) {
    Value arg = indirectInterface(args[i]);
    BasicKind k2 = basicKind(arg);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
        truth = arg1.AsInt() >= 0 && static_cast<uint64_t>(arg1.AsInt()) == arg.AsUint();
      } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
        truth = arg.AsInt() >= 0 && arg1.AsUint() == static_cast<uint64_t>(arg.AsInt());
      } else if (arg1.IsValid() && arg.IsValid()) {
        return fail("incompatible types for comparison");
      }
    } else {
      switch (k1) {
        case BasicKind::Bool: truth = arg1.AsBool() == arg.AsBool(); break;
        case BasicKind::Float: truth = arg1.AsFloat() == arg.AsFloat(); break;
        case BasicKind::Int: truth = arg1.AsInt() == arg.AsInt(); break;
        case BasicKind::String: truth = arg1.AsString() == arg.AsString(); break;
        case BasicKind::Uint: truth = arg1.AsUint() == arg.AsUint(); break;
        case BasicKind::Invalid: {
          RefKind r1 = refKind(arg1), r2 = refKind(arg);
          if (r1 != r2 && r1 != RefKind::Invalid && r2 != RefKind::Invalid)
            return fail(gofmt::Sprintf("non-comparable types %s: %v, %s: %v", str(arg1), arg1.TypeName(),
                                       arg.TypeName(), str(arg)));
          if (isNil(arg1) || isNil(arg)) {
            truth = isNil(arg) == isNil(arg1);
          } else {
            if (r2 == RefKind::List || r2 == RefKind::Map || r2 == RefKind::Func)
              return fail(gofmt::Sprintf("non-comparable type %s: %v", str(arg), arg.TypeName()));
            auto r = equalValues(arg1, arg);
            if (!r) return r.error();
            truth = *r;
          }
          break;
        }
      }
    }
    if (truth) return Value::Bool(true);
  }
  return Value::Bool(false);
}

Result<bool> lessThan(const Value& a, const Value& b) {
  Value arg1 = indirectInterface(a);
  Value arg2 = indirectInterface(b);
  BasicKind k1 = basicKind(arg1);
  if (k1 == BasicKind::Invalid) return fail("invalid type for comparison");
  BasicKind k2 = basicKind(arg2);
  if (k2 == BasicKind::Invalid) return fail("invalid type for comparison");
  if (k1 != k2) {
    if (k1 == BasicKind::Int && k2 == BasicKind::Uint)
      return arg1.AsInt() < 0 || static_cast<uint64_t>(arg1.AsInt()) < arg2.AsUint();
    if (k1 == BasicKind::Uint && k2 == BasicKind::Int)
      return arg2.AsInt() >= 0 && arg1.AsUint() < static_cast<uint64_t>(arg2.AsInt());
    return fail("incompatible types for comparison");
  }
  switch (k1) {
    case BasicKind::Bool: return fail("invalid type for comparison");
    case BasicKind::Float: return arg1.AsFloat() < arg2.AsFloat();
    case BasicKind::Int: return arg1.AsInt() < arg2.AsInt();
    case BasicKind::String: return arg1.AsString() < arg2.AsString();
    case BasicKind::Uint: return arg1.AsUint() < arg2.AsUint();
    case BasicKind::Invalid: break;
  }
  return fail("invalid type for comparison");
}

Result<bool> equal2(const Value& a, const Value& b) {
  Value pair[2] = {a, b};
  auto r = eq(pair);
  if (!r) return r.error();
  return r->AsBool();
}

Result<Value> ne(std::span<const Value> args) {
  auto r = equal2(args[0], args[1]);
  if (!r) return r.error();
  return Value::Bool(!*r);
}

Result<Value> lt(std::span<const Value> args) {
  auto r = lessThan(args[0], args[1]);
  if (!r) return r.error();
  return Value::Bool(*r);
}

Result<bool> lessOrEqual(const Value& a, const Value& b) {
  auto r = lessThan(a, b);
  if (!r || *r) return r;
  return equal2(a, b);
}

Result<Value> le(std::span<const Value> args) {
  auto r = lessOrEqual(args[0], args[1]);
  if (!r) return r.error();
  return Value::Bool(*r);
}

Result<Value> gt(std::span<const Value> args) {
  auto r = lessOrEqual(args[0], args[1]);
  if (!r) return r.error();
  return Value::Bool(!*r);
}

Result<Value> ge(std::span<const Value> args) {
  auto r = lessThan(args[0], args[1]);
  if (!r) return r.error();
  return Value::Bool(!*r);
}

Result<Value> notFn(std::span<const Value> args) { return Value::Bool(!Truth(args[0])); }

Result<Value> length(std::span<const Value> args) {
  Value item = indirectInterface(args[0]);
  switch (item.kind()) {
    case Kind::Invalid: return fail("len of untyped nil");
    case Kind::Nil:
      if (item.IsNilList() || item.IsNilMap()) return Value::Int(0);
      return fail("len of nil pointer");
    case Kind::String: return Value::Int(static_cast<int64_t>(item.AsString().size()));
    case Kind::List: return Value::Int(static_cast<int64_t>(item.AsList().size()));
    case Kind::Map: return Value::Int(static_cast<int64_t>(item.AsMap().size()));
    default: return fail("len of type " + item.TypeName());
  }
}

Result<int64_t> indexArg(const Value& index, size_t cap) {
  int64_t x;
  switch (index.kind()) {
    case Kind::Int: x = index.AsInt(); break;
    case Kind::Uint: x = static_cast<int64_t>(index.AsUint()); break;
    case Kind::Invalid: return fail("cannot index slice/array with nil");
    default: return fail("cannot index slice/array with type " + index.TypeName());
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) return fail(gofmt::Sprintf("index out of range: %d", x));
  return x;
}

Value byteValue(unsigned char c) { return Value::Uint(c).WithTypeName("uint8"); }

// The zero value of a map's element type, named in the map's type name
// ("map[string]int" gives 0): what index yields for a missing key. Element
// types that are interfaces, or that cannot be told, give no value.
Value zeroElement(const Value& m) {
  std::string t = m.TypeName();
  if (!t.starts_with("map[")) return Value();
  int depth = 0;
  size_t i = 3;
  for (; i < t.size(); ++i) {
    if (t[i] == '[') ++depth;
    if (t[i] == ']' && --depth == 0) break;
  }
  if (i >= t.size()) return Value();
  std::string elem = t.substr(i + 1);
  if (elem == "string") return Value::String("");
  if (elem == "bool") return Value::Bool(false);
  if (elem == "int" || elem == "int64" || elem == "int32" || elem == "int16" || elem == "int8")
    return Value::Int(0).WithTypeName(elem);
  if (elem == "uint" || elem == "uint64" || elem == "uint32" || elem == "uint16" || elem == "uint8")
    return Value::Uint(0).WithTypeName(elem);
  if (elem == "float64" || elem == "float32") return Value::Float(0).WithTypeName(elem);
  if (elem.starts_with("*") || elem.starts_with("[]") || elem.starts_with("map[")) return Value::Nil(elem);
  return Value();
}

Result<Value> index(std::span<const Value> args) {
  Value item = indirectInterface(args[0]);
  if (!item.IsValid()) return fail("index of untyped nil");
  for (size_t i = 1; i < args.size(); ++i) {
    Value idx = indirectInterface(args[i]);
    if (isNilPointer(item)) return fail("index of nil pointer");
    if (item.IsNilList() || item.kind() == Kind::List || item.kind() == Kind::String) {
      size_t len = item.kind() == Kind::String ? item.AsString().size() : item.AsList().size();
      auto x = indexArg(idx, len);
      if (!x) return x.error();
      if (static_cast<size_t>(*x) == len) return fail(gofmt::Sprintf("index out of range: %d", *x));
      if (item.kind() == Kind::String)
        item = byteValue(static_cast<unsigned char>(item.AsString()[*x]));
      else
        item = item.AsList()[*x];
    } else if (item.IsNilMap() || item.kind() == Kind::Map) {
      if (idx.kind() != Kind::String) {
        if (!idx.IsValid()) return fail("value is nil; should be of type string");
        return fail(gofmt::Sprintf("value has type %s; should be string", idx.TypeName()));
      }
      const Value* v = item.Lookup(idx.AsString());
      item = v ? *v : zeroElement(item);
      if (!item.IsValid() && i + 1 < args.size()) return fail("index of nil pointer");
    } else {
      return fail("can't index item of type " + item.TypeName());
    }
  }
  return item;
}

Result<Value> slice(std::span<const Value> args) {
  Value item = indirectInterface(args[0]);
  if (!item.IsValid()) return fail("slice of untyped nil");
  size_t nIdx = args.size() - 1;
  if (nIdx > 3) return fail(gofmt::Sprintf("too many slice indexes: %d", nIdx));
  size_t len;
  bool isString = item.kind() == Kind::String;
  if (isString) {
    if (nIdx == 3) return fail("cannot 3-index slice a string");
    len = item.AsString().size();
  } else if (item.kind() == Kind::List || item.IsNilList()) {
    len = item.AsList().size();
  } else {
    return fail("can't slice item of type " + item.TypeName());
  }
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 0; i < nIdx; ++i) {
    auto x = indexArg(indirectInterface(args[i + 1]), len);
    if (!x) return x.error();
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return fail(gofmt::Sprintf("invalid slice index: %d > %d", idx[0], idx[1]));
  if (nIdx == 3 && idx[1] > idx[2]) return fail(gofmt::Sprintf("invalid slice index: %d > %d", idx[1], idx[2]));
  if (isString) return Value::String(item.AsString().substr(idx[0], idx[1] - idx[0]));
  const List& l = item.AsList();
  Value out = Value::MakeList(List(l.begin() + idx[0], l.begin() + idx[1]));
  return item.kind() == Kind::List ? out.WithTypeName(item.TypeName()) : out;
}

// Texts are borrowed from the values, which outlive the formatting: a
// template may pass one big text many times.
gofmt::Arg toArg(const Value& v) {
  gofmt::Arg a;
  if (const std::string* t = v.Text()) {
    // A value with its own text form prints it, as a type with a String
    // method does.
    a = gofmt::Arg::Borrow(*t);
    a.goType = v.TypeName();
    return a;
  }
  switch (v.kind()) {
    case Kind::Invalid:
      return a;
    case Kind::Nil:
      if (v.IsNilList() || v.IsNilMap()) {
        a.type = v.IsNilList() ? gofmt::Arg::Type::List : gofmt::Arg::Type::Map;
        a.nilComposite = true;
      }
      // An untyped nil is an empty interface: no type to show.
      if (v.TypeName() != "interface {}") a.goType = v.TypeName();
      return a;
    case Kind::Bool: a = gofmt::Arg(v.AsBool()); break;
    case Kind::Int: a = gofmt::Arg(v.AsInt()); break;
    case Kind::Uint: a = gofmt::Arg(v.AsUint()); break;
    case Kind::Float: a = gofmt::Arg(v.AsFloat()); break;
    case Kind::String: a = gofmt::Arg::Borrow(v.AsString()); break;
    case Kind::List:
      a.type = gofmt::Arg::Type::List;
      a.list.reserve(v.AsList().size());
      for (const auto& e : v.AsList()) a.list.push_back(toArg(e));
      break;
    case Kind::Map:
      a.type = gofmt::Arg::Type::Map;
      for (const auto& [k, e] : v.AsMap()) {
        a.names.push_back(k);
        a.list.push_back(toArg(e));
      }
      break;
    case Kind::Struct:
      a.type = gofmt::Arg::Type::Struct;
      for (const auto& [n, e] : v.AsFields()) {
        a.names.push_back(n);
        a.list.push_back(toArg(e));
      }
      break;
    case Kind::Func:
      a = gofmt::Arg(v.String());
      break;
  }
  a.goType = v.TypeName();
  return a;
}

// A text made by a built-in, refused when it grew beyond the limit.
Result<Value> sized(std::string s) {
  RETURN_IF_ERROR(CheckValueSize(s.size()));
  return Value::String(std::move(s));
}

Result<Value> printFn(std::span<const Value> args) { return sized(Sprint(args, kMaxOutputSize)); }

Result<Value> printlnFn(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size() && out.size() <= kMaxOutputSize; ++i) {
    if (i > 0) out += ' ';
    args[i].AppendTo(out);
  }
  out += '\n';
  return sized(std::move(out));
}

Result<Value> printfFn(std::span<const Value> args) {
  std::vector<gofmt::Arg> rest;
  rest.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) rest.push_back(toArg(args[i]));
  return sized(gofmt::SprintfArgs(args[0].AsString(), rest, nullptr, kMaxOutputSize));
}

// The text of the operands of html, js and urlquery, as fmt.Sprint gives it
// once nil operands have become "<no value>".
std::string evalArgs(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Kind::String && !args[0].Text()) return args[0].AsString();
  std::vector<Value> printable;
  printable.reserve(args.size());
  for (const auto& a : args) {
    Value v = indirectInterface(a);
    printable.push_back(v.IsValid() ? v : Value::String("<no value>"));
  }
  return Sprint(printable, kMaxOutputSize);
}

// Escaping never shortens a text: one that is too large already is refused
// before it is escaped.
template <std::string (*Escape)(std::string_view, size_t)>
Result<Value> escapeFn(std::span<const Value> args) {
  std::string text = evalArgs(args);
  RETURN_IF_ERROR(CheckValueSize(text.size()));
  return sized(Escape(text, kMaxOutputSize));
}

// call: the first operand is the callee's name in the template, added by
// the executor for messages.
Result<Value> callFn(std::span<const Value> args) {
  const std::string& name = args[0].AsString();
  Value fn = indirectInterface(args[1]);
  if (!fn.IsValid()) return fail("call of nil");
  const FuncBody* body = fn.AsFunc();
  if (!body) return fail(gofmt::Sprintf("non-function %s of type %s", name, fn.TypeName()));
  if (!*body) return fail("call of nil");
  auto r = (*body)(args.subspan(2));
  if (!r) return fail(gofmt::Sprintf("error calling %s: %s", name, r.error().Text())).WithCause(r.error());
  return r;
}

}  // namespace

const char* PTypeName(PType t) {
  switch (t) {
    case PType::Raw: return "reflect.Value";
    case PType::Any: return "interface {}";
    case PType::String: return "string";
    case PType::Int: return "int";
    case PType::Float: return "float64";
    case PType::Bool: return "bool";
    case PType::List: return "[]interface {}";
  }
  return "?";
}

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return false;
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsInt() != 0;
    case Kind::Uint: return v.AsUint() != 0;
    case Kind::Float: return v.AsFloat() != 0;
    case Kind::String: return !v.AsString().empty();
    case Kind::List: return !v.AsList().empty();
    case Kind::Map: return !v.AsMap().empty();
    case Kind::Struct:
    case Kind::Func: return true;
  }
  return false;
}

std::string Sprint(std::span<const Value> args, size_t limit) {
  std::string out;
  bool prevString = false;
  for (size_t i = 0; i < args.size() && out.size() <= limit; ++i) {
    bool isString = args[i].kind() == Kind::String;
    if (i > 0 && !isString && !prevString) out += ' ';
    args[i].AppendTo(out);
    prevString = isString;
  }
  return out;
}

const std::map<std::string, Spec, std::less<>>& Table() {
  static const std::map<std::string, Spec, std::less<>> table{
      {"and", {{PType::Raw}, PType::Raw, nullptr}},
      {"or", {{PType::Raw}, PType::Raw, nullptr}},
      {"call", {{PType::Raw}, PType::Raw, callFn}},
      {"html", {{}, PType::Any, escapeFn<HTMLEscapeString>}},
      {"index", {{PType::Raw}, PType::Raw, index}},
      {"slice", {{PType::Raw}, PType::Raw, slice}},
      {"js", {{}, PType::Any, escapeFn<JSEscapeString>}},
      {"len", {{PType::Raw}, std::nullopt, length}},
      {"not", {{PType::Raw}, std::nullopt, notFn}},
      {"print", {{}, PType::Any, printFn}},
      {"printf", {{PType::String}, PType::Any, printfFn}},
      {"println", {{}, PType::Any, printlnFn}},
      {"urlquery", {{}, PType::Any, escapeFn<QueryEscape>}},
      {"eq", {{PType::Raw}, PType::Raw, eq}},
      {"ge", {{PType::Raw, PType::Raw}, std::nullopt, ge}},
      {"gt", {{PType::Raw, PType::Raw}, std::nullopt, gt}},
      {"le", {{PType::Raw, PType::Raw}, std::nullopt, le}},
      {"lt", {{PType::Raw, PType::Raw}, std::nullopt, lt}},
      {"ne", {{PType::Raw, PType::Raw}, std::nullopt, ne}},
  };
  return table;
}

}  // namespace builtins
}  // namespace imgferry::internal::gotemplate
