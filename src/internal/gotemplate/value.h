// The data a template works on: a small dynamic value, the way a template
// sees the typed records of the program.
//
// A Value is one of: no value at all (what a missing map key gives), nil
// (a nil pointer or interface, optionally of a named type), a boolean, a
// signed or unsigned integer, a float, a string, a list, a map with string
// keys (always walked in ascending key order), a struct (named fields in
// declared order) or a function (for the "call" builtin).
//
// Values are immutable and cheap to copy: lists, maps and structs share
// their contents. A value can carry a type name, used in error messages
// ("can't evaluate field X in type inspect.Output"), and a text form that
// replaces its default printing, as a type with its own string method would
// (a time or a digest inside a struct).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::internal::gotemplate {

class Value;

using List = std::vector<Value>;
using Map = std::map<std::string, Value>;
using Fields = std::vector<std::pair<std::string, Value>>;
using FuncBody = std::function<Result<Value>(std::span<const Value> args)>;

class Value {
 public:
  enum class Kind { Invalid, Nil, Bool, Int, Uint, Float, String, List, Map, Struct, Func };

  // No value (Kind::Invalid). Printed by an action as "<no value>".
  Value() = default;

  // A nil pointer or interface. With a type name such as "map[string]string"
  // or "[]string" it behaves as an empty map or list of that type (printed
  // "map[]" or "[]"); with "*T" as a nil pointer; without one as an empty
  // interface holding nothing.
  static Value Nil(std::string typeName = {});
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double f);
  static Value String(std::string s);
  static Value MakeList(List items);
  static Value MakeMap(Map entries);
  // typeName is what errors show, e.g. "inspect.Output".
  static Value MakeStruct(std::string typeName, Fields fields);
  // A function value; args are passed as the template gives them.
  static Value Func(FuncBody body);

  // JSON null becomes nil, objects maps, arrays lists, integers Int or Uint,
  // other numbers Float.
  static Value FromJSON(const nlohmann::ordered_json& j);
  static Value FromJSON(const nlohmann::json& j);

  // A copy with a type name for messages.
  Value WithTypeName(std::string name) const;
  // A copy that prints as text instead of its default form.
  Value WithText(std::string text) const;
  // A copy whose JSON form (ToJSON) is j, for records whose JSON keys differ
  // from their field names.
  Value WithJSON(nlohmann::ordered_json j) const;

  // The JSON form: the one given with WithJSON, else structs and maps as
  // objects (fields in declared order, keys sorted), lists as arrays, nil
  // and no value as null; a custom text form is a JSON string.
  nlohmann::ordered_json ToJSON() const;

  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::Invalid; }
  // The Go-style type name: "string", "int", "[]interface {}", a struct's name...
  std::string TypeName() const;
  const std::string* Text() const { return meta_ ? meta_->text.get() : nullptr; }

  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  // Empty unless kind() is String.
  const std::string& AsString() const;
  // Empty unless kind() is List.
  const List& AsList() const;
  // Empty unless kind() is Map.
  const Map& AsMap() const;
  // Empty unless kind() is Struct.
  const Fields& AsFields() const;
  const FuncBody* AsFunc() const;

  // Nil of a map or list type: treated as an empty one.
  bool IsNilList() const;
  bool IsNilMap() const;

  // A struct field or map entry by name, or null.
  const Value* Lookup(std::string_view name) const;

  // Go's default text form (%v): lists "[a b]", maps "map[k:v]" with sorted
  // keys, structs "{v1 v2}", nil "<nil>". No value also prints "<nil>" here;
  // an action prints it as "<no value>".
  std::string String() const;
  void AppendTo(std::string& out) const;

 private:
  struct Rep {
    std::string str;
    List list;
    Map map;
    Fields fields;
    FuncBody func;
  };
  struct Meta {
    std::string typeName;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const nlohmann::ordered_json> json;
  };

  Kind kind_ = Kind::Invalid;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::shared_ptr<const Rep> rep_;
  std::shared_ptr<const Meta> meta_;
};

// Argument helpers for functions registered with a template: each returns
// the value in the wanted form or an error in the engine's words.
Result<std::string> StringArg(const Value& v);
Result<int64_t> IntArg(const Value& v);
Result<std::vector<std::string>> StringListArg(const Value& v);

}  // namespace imgferry::internal::gotemplate
