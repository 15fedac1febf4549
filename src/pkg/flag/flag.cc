/*
 * Connects the optional bool, string and integer records to the command-line parser. Each adapter
 * holds a bare pointer to the caller's record and keeps no state of its own, so parsing writes
 * straight into the record and the text form is read back from it. The New functions only wrap a
 * record; the Flag functions also register the wrapper with a flag set.
 */
#include "pkg/flag/flag.h"

#include "internal/strconv/strconv.h"

namespace imgferry::pkg::flag {

namespace {

namespace cli = internal::cli;
namespace strconv = internal::strconv;

class optionalBoolValue final : public cli::FlagValue {
 public:
  explicit optionalBoolValue(OptionalBool* p) : p_(p) { p_->present = false; }
  Result<> Set(std::string_view text) override {
    // A failed parse returns here, before either field is written, so bad text leaves an earlier
    // good value in place.
    ASSIGN_OR_RETURN(bool v, strconv::ParseBool(text));
    p_->value = v;
    p_->present = true;
    return Ok();
  }
  std::string String() const override { return p_->present ? strconv::FormatBool(p_->value) : ""; }
  std::string Type() const override { return "bool"; }

 private:
  OptionalBool* p_;
};

class optionalStringValue final : public cli::FlagValue {
 public:
  explicit optionalStringValue(OptionalString* p) : p_(p) { p_->present = false; }
  Result<> Set(std::string_view text) override {
    p_->value = std::string(text);
    p_->present = true;
    return Ok();
  }
  std::string String() const override { return p_->present ? p_->value : ""; }
  std::string Type() const override { return "string"; }

 private:
  OptionalString* p_;
};

class optionalIntValue final : public cli::FlagValue {
 public:
  explicit optionalIntValue(OptionalInt* p) : p_(p) { p_->present = false; }
  Result<> Set(std::string_view text) override {
    // Base 0 takes the base from the prefix: "0x1f" gives 31.
    ASSIGN_OR_RETURN(int64_t v, strconv::ParseInt(text, 0, 64));
    p_->value = v;
    p_->present = true;
    return Ok();
  }
  std::string String() const override { return p_->present ? std::to_string(p_->value) : ""; }
  std::string Type() const override { return "int"; }

 private:
  OptionalInt* p_;
};

}  // namespace

std::shared_ptr<cli::FlagValue> NewOptionalBoolValue(OptionalBool* p) {
  return std::make_shared<optionalBoolValue>(p);
}
std::shared_ptr<cli::FlagValue> NewOptionalStringValue(OptionalString* p) {
  return std::make_shared<optionalStringValue>(p);
}
std::shared_ptr<cli::FlagValue> NewOptionalIntValue(OptionalInt* p) {
  return std::make_shared<optionalIntValue>(p);
}

cli::Flag* OptionalBoolFlag(cli::FlagSet& fs, OptionalBool* p, std::string_view name, std::string_view usage) {
  auto value = NewOptionalBoolValue(p);
  cli::Flag* f = fs.Var(value, name, "", usage);
  // The texts are set only when the returned flag carries the value made above; a flag holding
  // another value keeps its own. Neither text goes through Set here, so present stays false.
  if (f->Value == value) {
    f->DefValue = "false";
    f->NoOptDefVal = "true";
  }
  return f;
}

cli::Flag* OptionalStringFlag(cli::FlagSet& fs, OptionalString* p, std::string_view name,
                              std::string_view usage) {
  return fs.Var(NewOptionalStringValue(p), name, "", usage);
}

cli::Flag* OptionalIntFlag(cli::FlagSet& fs, OptionalInt* p, std::string_view name, std::string_view usage) {
  return fs.Var(NewOptionalIntValue(p), name, "", usage);
}

}  // namespace imgferry::pkg::flag
