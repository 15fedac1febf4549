/*
 * Represents dynamically typed values for Go-style templates and converts them to and from JSON,
 * printable text and C++ argument types. A value pairs a kind and its payload with optional
 * metadata: a Go type name, replacement text and replacement JSON. Factories and the JSON importer
 * build values, the With methods derive altered copies, and rendering consults the metadata before
 * it falls back to the kind. Larger payloads and metadata sit behind shared pointers, so a copied
 * value shares them with its source. The argument helpers at the end turn a value into a native
 * type or an error that names the Go type found.
 */
#include "internal/gotemplate/value.h"

#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::gotemplate {

namespace {

// The accessors return references even when the kind does not match, so these objects must outlive
// each call; a temporary would leave the caller with a dangling reference.
const std::string kEmptyString;
const List kEmptyList;
const Map kEmptyMap;
const Fields kEmptyFields;

// Recurses depth first through arrays and objects. It is a template because the ordered and the
// default nlohmann types are distinct classes with the same interface.
template <class J>
Value fromJSON(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value::Nil();
    case nlohmann::json::value_t::boolean:
      return Value::Bool(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Int(j.template get<int64_t>());
    // For example, 7 becomes an Int, while 9223372036854775808, one above INT64_MAX, stays a Uint
    // because the cast could not keep its value.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      // nlohmann reads every non-negative integer as unsigned; keep the
      // ordinary ones signed, as the records they come from declare them.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
      return Value::Uint(u);
    }
    case nlohmann::json::value_t::number_float:
      return Value::Float(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value::String(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      List items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(fromJSON(e));
      return Value::MakeList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.insert_or_assign(it.key(), fromJSON(it.value()));
      return Value::MakeMap(std::move(m));
    }
    // Bytes become Uint elements labelled uint8 inside a list labelled []uint8, so TypeName
    // reports a byte slice although the kind is List.
    case nlohmann::json::value_t::binary: {
      List items;
      for (auto b : j.get_binary()) items.push_back(Value::Uint(b).WithTypeName("uint8"));
      return Value::MakeList(std::move(items)).WithTypeName("[]uint8");
    }
  }
  return Value();
}

}  // namespace

Value Value::Nil(std::string typeName) {
  Value v;
  v.kind_ = Kind::Nil;
  // Metadata is allocated only for a named nil. The name matters beyond error messages: IsNilList
  // and IsNilMap read its prefix to tell a nil slice or map from a plain nil.
  if (!typeName.empty()) v.meta_ = std::make_shared<const Meta>(Meta{std::move(typeName), nullptr, nullptr});
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  auto rep = std::make_shared<Rep>();
  // The payload is filled in before the pointer is handed to the value, since later copies of the
  // value point to this same Rep.
  rep->str = std::move(s);
  v.rep_ = std::move(rep);
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.kind_ = Kind::List;
  auto rep = std::make_shared<Rep>();
  rep->list = std::move(items);
  v.rep_ = std::move(rep);
  return v;
}

Value Value::MakeMap(Map entries) {
  Value v;
  v.kind_ = Kind::Map;
  auto rep = std::make_shared<Rep>();
  rep->map = std::move(entries);
  v.rep_ = std::move(rep);
  return v;
}

Value Value::MakeStruct(std::string typeName, Fields fields) {
  Value v;
  v.kind_ = Kind::Struct;
  auto rep = std::make_shared<Rep>();
  rep->fields = std::move(fields);
  v.rep_ = std::move(rep);
  // Metadata is attached even for an empty name; TypeName then falls back to "struct {}".
  v.meta_ = std::make_shared<const Meta>(Meta{std::move(typeName), nullptr, nullptr});
  return v;
}

Value Value::Func(FuncBody body) {
  Value v;
  v.kind_ = Kind::Func;
  auto rep = std::make_shared<Rep>();
  rep->func = std::move(body);
  v.rep_ = std::move(rep);
  return v;
}

Value Value::FromJSON(const nlohmann::ordered_json& j) { return fromJSON(j); }
Value Value::FromJSON(const nlohmann::json& j) { return fromJSON(j); }

// Works on copies of both the value and its metadata. Meta is shared and const, so changing one
// field means building a new block; the source value and others sharing the old block keep their
// name, and any text or JSON override carries over.
Value Value::WithTypeName(std::string name) const {
  Value v = *this;
  Meta m = meta_ ? *meta_ : Meta{};
  m.typeName = std::move(name);
  v.meta_ = std::make_shared<const Meta>(std::move(m));
  return v;
}

// The kind and payload stay as they were, so AsString and the argument helpers still see the
// original data.
Value Value::WithText(std::string text) const {
  Value v = *this;
  Meta m = meta_ ? *meta_ : Meta{};
  m.text = std::make_shared<const std::string>(std::move(text));
  v.meta_ = std::make_shared<const Meta>(std::move(m));
  return v;
}

// Affects ToJSON only; printing through AppendTo does not look at this override.
Value Value::WithJSON(nlohmann::ordered_json j) const {
  Value v = *this;
  Meta m = meta_ ? *meta_ : Meta{};
  m.json = std::make_shared<const nlohmann::ordered_json>(std::move(j));
  v.meta_ = std::make_shared<const Meta>(std::move(m));
  return v;
}

// Precedence is explicit JSON, then replacement text as a JSON string, then the payload by kind.
// Nested elements go through the same steps, so their overrides apply too. A nil list yields null
// here, though AppendTo prints it as "[]".
nlohmann::ordered_json Value::ToJSON() const {
  if (meta_ && meta_->json) return *meta_->json;
  if (const std::string* t = Text()) return *t;
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Nil:
    case Kind::Func:
      return nullptr;
    case Kind::Bool: return b_;
    case Kind::Int: return i_;
    case Kind::Uint: return u_;
    case Kind::Float: return f_;
    case Kind::String: return rep_->str;
    case Kind::List: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : rep_->list) a.push_back(e.ToJSON());
      return a;
    }
    case Kind::Map: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : rep_->map) o[k] = e.ToJSON();
      return o;
    }
    case Kind::Struct: {
      auto o = nlohmann::ordered_json::object();
      // ordered_json keeps insertion order, so members come out in field order.
      for (const auto& [k, e] : rep_->fields) o[k] = e.ToJSON();
      return o;
    }
  }
  return nullptr;
}

std::string Value::TypeName() const {
  // An explicit name wins over the kind, which is how a List can report []uint8 instead of
  // []interface {}.
  if (meta_ && !meta_->typeName.empty()) return meta_->typeName;
  switch (kind_) {
    case Kind::Invalid: return "<nil>";
    case Kind::Nil: return "interface {}";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Struct: return "struct {}";
    case Kind::Func: return "func(...interface {}) (interface {}, error)";
  }
  return "?";
}

// A wrong kind gives an empty result, not an error, so callers that must tell "empty" from "not a
// string" check kind() first. The references point into the shared payload and must not outlive
// it.
const std::string& Value::AsString() const { return kind_ == Kind::String ? rep_->str : kEmptyString; }
const List& Value::AsList() const { return kind_ == Kind::List ? rep_->list : kEmptyList; }
const Map& Value::AsMap() const { return kind_ == Kind::Map ? rep_->map : kEmptyMap; }
const Fields& Value::AsFields() const { return kind_ == Kind::Struct ? rep_->fields : kEmptyFields; }
const FuncBody* Value::AsFunc() const { return kind_ == Kind::Func ? &rep_->func : nullptr; }

// True for Nil("[]string"), false for a plain Nil() and for an empty but non-nil list.
bool Value::IsNilList() const {
  return kind_ == Kind::Nil && meta_ && std::string_view(meta_->typeName).starts_with("[]");
}

bool Value::IsNilMap() const {
  return kind_ == Kind::Nil && meta_ && std::string_view(meta_->typeName).starts_with("map[");
}

// Null means the name is absent or the kind has no names; an entry that holds Nil still gives a
// non-null pointer. The pointer refers into the shared payload.
const Value* Value::Lookup(std::string_view name) const {
  if (kind_ == Kind::Map) {
    auto it = rep_->map.find(std::string(name));
    return it == rep_->map.end() ? nullptr : &it->second;
  }
  if (kind_ == Kind::Struct) {
    // Fields are scanned in order and the first match wins.
    for (const auto& [n, v] : rep_->fields)
      if (n == name) return &v;
  }
  return nullptr;
}

std::string Value::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

// Appends to one buffer throughout the recursion, which avoids a temporary string per element.
// Replacement text takes priority at every level.
void Value::AppendTo(std::string& out) const {
  if (const std::string* t = Text()) {
    out += *t;
    return;
  }
  switch (kind_) {
    case Kind::Invalid:
      out += "<nil>";
      return;
    case Kind::Nil:
      if (IsNilList())
        out += "[]";
      else if (IsNilMap())
        out += "map[]";
      else
        out += "<nil>";
      return;
    case Kind::Bool:
      out += b_ ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(i_);
      return;
    case Kind::Uint:
      out += std::to_string(u_);
      return;
    case Kind::Float:
      out += gofmt::FormatFloatShortest(f_);
      return;
    case Kind::String:
      out += rep_->str;
      return;
    // Elements are separated by single spaces and strings are not quoted: a list of Int 1 and
    // String "a" prints as [1 a].
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : rep_->list) {
        if (!first) out += ' ';
        first = false;
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : rep_->map) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    // Only the values are printed, without field names, so fields x=1 and y=2 give {1 2}.
    case Kind::Struct: {
      out += '{';
      bool first = true;
      for (const auto& [n, e] : rep_->fields) {
        if (!first) out += ' ';
        first = false;
        e.AppendTo(out);
      }
      out += '}';
      return;
    }
    case Kind::Func:
      out += "<func>";
      return;
  }
}

// Tests the kind alone: a non-string value with replacement text is still rejected, and a string
// with replacement text returns its original payload.
Result<std::string> StringArg(const Value& v) {
  if (v.kind() == Value::Kind::String) return v.AsString();
  if (!v.IsValid()) return Error("invalid value; expected string", ErrorKind::InvalidArgument);
  return Errorf("wrong type for value; expected string; got %s", v.TypeName()).WithKind(ErrorKind::InvalidArgument);
}

Result<int64_t> IntArg(const Value& v) {
  if (v.kind() == Value::Kind::Int) return v.AsInt();
  // A Uint is accepted only while it fits in int64_t, so the cast below cannot change its value.
  // Floats are refused, even whole ones such as 3.0.
  if (v.kind() == Value::Kind::Uint && v.AsUint() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.AsUint());
  if (!v.IsValid()) return Error("invalid value; expected int", ErrorKind::InvalidArgument);
  return Errorf("wrong type for value; expected int; got %s", v.TypeName()).WithKind(ErrorKind::InvalidArgument);
}

Result<std::vector<std::string>> StringListArg(const Value& v) {
  // Nil counts as an empty list whatever its type name, as does an invalid value. A nil carrying
  // replacement text goes on to the type error unless it is a nil list.
  if (v.IsNilList() || !v.IsValid() || (v.kind() == Value::Kind::Nil && !v.Text())) return std::vector<std::string>{};
  if (v.kind() != Value::Kind::List)
    return Errorf("wrong type for value; expected []string; got %s", v.TypeName()).WithKind(ErrorKind::InvalidArgument);
  std::vector<std::string> out;
  out.reserve(v.AsList().size());
  for (const auto& e : v.AsList()) {
    // One non-string element fails the whole conversion, and the error names the list's type, not
    // the element's: "a" followed by 1 in an unnamed list reports []interface {}.
    if (e.kind() != Value::Kind::String)
      return Errorf("wrong type for value; expected []string; got %s", v.TypeName()).WithKind(ErrorKind::InvalidArgument);
    out.push_back(e.AsString());
  }
  return out;
}

}  // namespace imgferry::internal::gotemplate
