/*
 * Holds the typed values behind command-line flags, the sets that register and merge them, and the
 * layout of the flag list in help. A typed registration method wraps its target in a FlagValue
 * that already holds the default, then passes through Var to add, which settles clashes of names
 * and shorthands. Later text reaches the same object through Set. Sets hold flags by shared
 * pointer, so a merged flag is one object seen from several sets. Registration errors do not stop
 * the caller; they collect in the set until Err is asked.
 */
#include "internal/cli/flags.h"

#include <algorithm>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::cli {

namespace {

// Holds T either in the caller's variable or in its own storage.
template <class T>
class storage {
 public:
  // With a null pointer p_ points into this very object, so a copy would still refer to the
  // original's own_. A caller's variable must outlive the flag.
  explicit storage(T* p) : p_(p ? p : &own_) {}
  // Const covers the pointer and not the value behind it, so String can read and Set can write
  // through the same call.
  T& get() const { return *p_; }

 private:
  T own_{};
  T* p_;
};

class boolValue final : public FlagValue {
 public:
  explicit boolValue(bool* p) : v_(p) {}
  Result<> Set(std::string_view text) override {
    // Bad text returns the error before anything is assigned, so the former value stays.
    ASSIGN_OR_RETURN(v_.get(), strconv::ParseBool(text));
    return Ok();
  }
  std::string String() const override { return strconv::FormatBool(v_.get()); }
  // More than a label: isZeroDefault, UnquoteUsage and FlagUsages choose their output by this
  // string, so a changed name must be changed there too.
  std::string Type() const override { return "bool"; }

 private:
  storage<bool> v_;
};

class stringValue final : public FlagValue {
 public:
  explicit stringValue(std::string* p) : v_(p) {}
  Result<> Set(std::string_view text) override {
    // Any text is accepted, the empty string included.
    v_.get() = std::string(text);
    return Ok();
  }
  std::string String() const override { return v_.get(); }
  std::string Type() const override { return "string"; }

 private:
  storage<std::string> v_;
};

template <class T>
class intValue final : public FlagValue {
 public:
  intValue(T* p, std::string type) : v_(p), type_(std::move(type)) {}
  Result<> Set(std::string_view text) override {
    if constexpr (std::is_signed_v<T>) {
      // Base 0 lets the prefix choose the base, so "0x10" gives 16. The bit size makes the parser
      // refuse what T cannot hold, so the cast below loses nothing.
      ASSIGN_OR_RETURN(int64_t n, strconv::ParseInt(text, 0, sizeof(T) * 8));
      v_.get() = static_cast<T>(n);
    } else {
      ASSIGN_OR_RETURN(uint64_t n, strconv::ParseUint(text, 0, sizeof(T) * 8));
      v_.get() = static_cast<T>(n);
    }
    return Ok();
  }
  std::string String() const override { return std::to_string(v_.get()); }
  std::string Type() const override { return type_; }

 private:
  storage<T> v_;
  std::string type_;
};

class durationValue final : public FlagValue {
 public:
  explicit durationValue(strconv::Duration* p) : v_(p) {}
  Result<> Set(std::string_view text) override {
    ASSIGN_OR_RETURN(v_.get(), strconv::ParseDuration(text));
    return Ok();
  }
  std::string String() const override { return strconv::FormatDuration(v_.get()); }
  std::string Type() const override { return "duration"; }

 private:
  storage<strconv::Duration> v_;
};

// Splits one line of comma-separated items; an item may be put in double
// quotes ("" inside stands for one quote) to hold commas.
Result<std::vector<std::string>> splitCommaList(std::string_view text) {
  std::vector<std::string> out;
  // Empty text means no items, not one empty item.
  if (text.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string item;
    // A quote opens a quoted item only as its first character: "a,b",c gives the two items a,b and
    // c.
    if (i < text.size() && text[i] == '"') {
      i++;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          // A doubled quote is one literal quote and the item goes on, so "a""b" is read as a"b.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          i++;
          closed = true;
          break;
        }
        item += text[i++];
      }
      // After the closing quote only a comma or the end may follow: "a"b is refused, as is a quote
      // that is never closed.
      if (!closed || (i < text.size() && text[i] != ','))
        return Error(gofmt::Sprintf("bad quoting in list %q", text), errors::ErrorKind::Syntax);
    } else {
      size_t end = text.find(',', i);
      if (end == std::string_view::npos) end = text.size();
      item = std::string(text.substr(i, end - i));
      if (item.find('"') != std::string::npos)
        return Error(gofmt::Sprintf("bad quoting in list %q", text), errors::ErrorKind::Syntax);
      i = end;
    }
    out.push_back(std::move(item));
    if (i >= text.size()) break;
    i++;  // the comma
    // A comma at the very end stands for one more, empty item: "a," gives a and an empty string.
    if (i == text.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// Quotes items by the rules that splitCommaList reads, so a,b and c print as ["a,b",c]. The
// brackets are for display and are not understood by Set.
std::string joinCommaList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    const auto& s = items[i];
    if (s.find_first_of(",\"\n") == std::string::npos) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

class listValue final : public FlagValue {
 public:
  listValue(std::vector<std::string>* p, bool split, std::vector<std::string> def) : v_(p), split_(split) {
    // The default is stored directly and not through Set, which leaves changed_ false so that the
    // first given value can replace it.
    v_.get() = std::move(def);
  }
  Result<> Set(std::string_view text) override {
    std::vector<std::string> items;
    if (split_) {
      // Splitting fills a local list first, so a quoting error leaves both the stored list and
      // changed_ as they were.
      ASSIGN_OR_RETURN(items, splitCommaList(text));
    } else {
      // Without splitting, the whole text is one item, commas included.
      items.emplace_back(text);
    }
    auto& v = v_.get();
    // The first value replaces the default and later ones are appended: with the default a,b the
    // values "x,y" and "z" leave x, y, z.
    if (!changed_) v.clear();
    changed_ = true;
    v.insert(v.end(), items.begin(), items.end());
    return Ok();
  }
  std::string String() const override { return joinCommaList(v_.get()); }
  std::string Type() const override { return split_ ? "stringSlice" : "stringArray"; }

 private:
  storage<std::vector<std::string>> v_;
  bool split_;
  bool changed_ = false;
};

// Compares the default's text with the zero form of its type, so that help can leave out defaults
// that say nothing. The last line serves the number types.
bool isZeroDefault(const Flag& f) {
  const std::string type = f.Value->Type();
  const std::string& d = f.DefValue;
  if (type == "bool") return d == "false";
  if (type == "string") return d.empty();
  if (type == "duration") return d == "0s";
  if (type == "stringSlice" || type == "stringArray" || type == "intSlice") return d == "[]" || d.empty();
  return d.empty() || d == "0" || d == "false";
}

}  // namespace

Flag* FlagSet::add(std::shared_ptr<Flag> f) {
  if (Flag* old = Lookup(f->Name)) {
    errors_.push_back(Error(gofmt::Sprintf("flag redefined: %s", f->Name), errors::ErrorKind::Internal));
    // The caller gets a usable pointer even on a clash, but it belongs to the earlier flag.
    return old;
  }
  if (!f->Shorthand.empty()) {
    if (f->Shorthand.size() != 1) {
      errors_.push_back(Error(gofmt::Sprintf("%q shorthand is more than one character", f->Shorthand),
                              errors::ErrorKind::Internal));
      // Only the shorthand is dropped; the flag itself is still added under its long name.
      f->Shorthand.clear();
    } else if (Flag* used = LookupShorthand(f->Shorthand[0])) {
      errors_.push_back(Error(gofmt::Sprintf("unable to redefine %q shorthand in flag set: it's in use for %s",
                                             f->Shorthand, used->Name),
                              errors::ErrorKind::Internal));
      f->Shorthand.clear();
    }
  }
  flags_.push_back(std::move(f));
  // The pointer stays good as the set grows, since growing moves the shared pointers and not the
  // flags.
  return flags_.back().get();
}

Flag* FlagSet::Var(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view shorthand,
                   std::string_view usage) {
  auto f = std::make_shared<Flag>();
  f->Name = std::string(name);
  f->Shorthand = std::string(shorthand);
  f->Usage = std::string(usage);
  // Captured once, while value still holds the default and before it is moved away. Help therefore
  // shows the default even after the flag has been set.
  f->DefValue = value->String();
  f->Value = std::move(value);
  return add(std::move(f));
}

Flag* FlagSet::BoolVar(bool* p, std::string_view name, std::string_view shorthand, bool def,
                       std::string_view usage) {
  // Setting the default writes to *p at once, before the name is checked, so even a registration
  // that loses to an earlier one changes its variable. The other typed methods do the same.
  auto v = std::make_shared<boolValue>(p);
  (void)v->Set(def ? "true" : "false");
  // Passed as a copy because v is compared below to see whether this flag or an older one came
  // back. The value for the bare form lets --debug alone mean true.
  Flag* f = Var(v, name, shorthand, usage);
  if (f->Value == v) f->NoOptDefVal = "true";  // not when the name was taken already
  return f;
}

Flag* FlagSet::StringVar(std::string* p, std::string_view name, std::string_view shorthand,
                         std::string_view def, std::string_view usage) {
  auto v = std::make_shared<stringValue>(p);
  (void)v->Set(def);
  return Var(std::move(v), name, shorthand, usage);
}

Flag* FlagSet::IntVar(int* p, std::string_view name, std::string_view shorthand, int def,
                      std::string_view usage) {
  // The default travels as decimal text; to_string writes no leading zero, so base 0 reads it back
  // as decimal.
  auto v = std::make_shared<intValue<int>>(p, "int");
  (void)v->Set(std::to_string(def));
  return Var(std::move(v), name, shorthand, usage);
}

Flag* FlagSet::Int64Var(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                        std::string_view usage) {
  auto v = std::make_shared<intValue<int64_t>>(p, "int64");
  (void)v->Set(std::to_string(def));
  return Var(std::move(v), name, shorthand, usage);
}

Flag* FlagSet::Uint64Var(uint64_t* p, std::string_view name, std::string_view shorthand, uint64_t def,
                         std::string_view usage) {
  auto v = std::make_shared<intValue<uint64_t>>(p, "uint64");
  (void)v->Set(std::to_string(def));
  return Var(std::move(v), name, shorthand, usage);
}

Flag* FlagSet::DurationVar(strconv::Duration* p, std::string_view name, std::string_view shorthand,
                           strconv::Duration def, std::string_view usage) {
  // The default goes through text and back: 90 seconds become "1m30s" and are parsed again.
  auto v = std::make_shared<durationValue>(p);
  (void)v->Set(strconv::FormatDuration(def));
  return Var(std::move(v), name, shorthand, usage);
}

Flag* FlagSet::StringSliceVar(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                              std::vector<std::string> def, std::string_view usage) {
  // Splits at commas, so "x,y" adds two items, whereas StringArrayVar keeps it as one.
  return Var(std::make_shared<listValue>(p, /*split=*/true, std::move(def)), name, shorthand, usage);
}

Flag* FlagSet::StringArrayVar(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                              std::vector<std::string> def, std::string_view usage) {
  return Var(std::make_shared<listValue>(p, /*split=*/false, std::move(def)), name, shorthand, usage);
}

// A linear search for the exact name; null when there is none. The flag remains owned by the set.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->Name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_)
    if (f->Shorthand.size() == 1 && f->Shorthand[0] == c) return f.get();
  return nullptr;
}

Result<> FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return Error(gofmt::Sprintf("flag %q does not exist", name), errors::ErrorKind::NotFound);
  // The flag object is shared, so this hides it in each set it was merged into.
  f->Hidden = true;
  return Ok();
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  // An unknown name answers false, just like a flag that was not given.
  return f && f->Changed;
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.flags_) {
    // A name already present wins without an error, which lets option groups overlap; the order of
    // the merges decides.
    if (Lookup(f->Name)) continue;
    if (!f->Shorthand.empty() && LookupShorthand(f->Shorthand[0])) {
      errors_.push_back(Error(gofmt::Sprintf("unable to redefine %q shorthand in flag set: it's in use",
                                             f->Shorthand),
                              errors::ErrorKind::Internal));
      // A shorthand clash leaves out the whole flag, unlike add, which keeps it without the
      // shorthand. The flag belongs to other as well, so clearing its shorthand would change that
      // set too.
      continue;
    }
    flags_.push_back(f);
  }
  // Errors of the merged set are taken over, so asking the final set is enough.
  errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end());
}

Result<> FlagSet::Err() const {
  if (errors_.empty()) return Ok();
  // Only the earliest error is returned.
  return errors_.front();
}

// Returns the placeholder and the usage text. "Use `USER[:PASS]` for the source" gives USER[:PASS]
// and the same sentence without backquotes. With no backquote, or only one, the usage stays as it
// is and the type name serves instead.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  if (auto start = usage.find('`'); start != std::string::npos) {
    if (auto end = usage.find('`', start + 1); end != std::string::npos) {
      std::string name = usage.substr(start + 1, end - start - 1);
      std::string text = usage.substr(0, start) + name + usage.substr(end + 1);
      return {name, text};
    }
  }
  std::string name = flag.Value->Type();
  if (name == "bool") {
    // A bool is normally given bare, so it gets no placeholder.
    name.clear();
  } else if (name == "int64") {
    name = "int";
  } else if (name == "uint64") {
    name = "uint";
  } else if (name == "stringSlice") {
    name = "strings";
  } else if (name == "intSlice") {
    name = "ints";
  }
  return {name, usage};
}

// Works in two passes, because the padding of the first line already depends on the widest left
// part of all the visible flags.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;  // left column, right column
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->Hidden) continue;
    // Six spaces take the place of "  -q, ", so the long names line up with or without a
    // shorthand.
    std::string left = f->Shorthand.empty() ? "      --" + f->Name : "  -" + f->Shorthand + ", --" + f->Name;
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) left += " " + varname;
    const std::string type = f->Value->Type();
    // Shows what a bare flag stands for, except for a bool whose bare form is true.
    if (!f->NoOptDefVal.empty() && !(type == "bool" && f->NoOptDefVal == "true")) {
      left += type == "string" ? "[=" + gofmt::Quote(f->NoOptDefVal) + "]" : "[=" + f->NoOptDefVal + "]";
    }
    if (!isZeroDefault(*f)) {
      usage += type == "string" ? " (default " + gofmt::Quote(f->DefValue) + ")" : " (default " + f->DefValue + ")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    out += left;
    // Three spaces after the widest entry: at a width of 17, a left part of 15 characters gets
    // five.
    out.append(width - left.size() + 3, ' ');
    // Continuation lines of a long usage start under its first line.
    for (char c : usage) {
      out += c;
      if (c == '\n') out.append(width + 3, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace imgferry::internal::cli
