// Parses arbitrary text as an output template (as given to inspect --format)
// and runs it on a small fixed record. Output goes to a writer that refuses
// more than a fixed budget, so a template that prints forever fails instead
// of counting as a hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "internal/gotemplate/template.h"
#include "internal/io/io.h"

namespace gt = imgferry::internal::gotemplate;
namespace io = imgferry::internal::io;
using imgferry::Result;

namespace {

// The limit is 1,048,576 bytes for each writer, not for each input: the two executions below have
// a writer each.
constexpr size_t kOutputBudget = 1 << 20;

class budgetWriter final : public io::Writer {
 public:
  Result<> Write(std::span<const std::byte> data) override {
    // Comparing with the remaining room avoids overflowing a sum, and the subtraction cannot wrap
    // because used_ never passes the budget. With used_ at 1048570, 6 bytes are accepted and 7 are
    // refused whole, leaving used_ unchanged.
    if (data.size() > kOutputBudget - used_) return imgferry::Error("output budget exceeded");
    used_ += data.size();
    return imgferry::Ok();
  }

 private:
  size_t used_ = 0;
};

gt::Value makeData() {
  gt::List tags{gt::Value::String("latest"), gt::Value::String("v1.0")};
  gt::Map labels;
  labels["a"] = gt::Value::String("1");
  // The key and value hold characters that HTML escaping and quoting have to change.
  labels["b<"] = gt::Value::String("\"x\"&");
  gt::List layers;
  for (int i = 0; i < 3; i++) layers.push_back(gt::Value::String("sha256:" + std::string(64, char('a' + i))));
  gt::Value inner = gt::Value::MakeStruct("main.Inner", {{"A", gt::Value::String("x")}, {"B", gt::Value::Int(7)}});
  return gt::Value::MakeStruct(
      "inspect.Output",
      {
          {"Name", gt::Value::String("example.com/repo")},
          {"Digest", gt::Value::String("sha256:" + std::string(64, 'f'))},
          {"RepoTags", gt::Value::MakeList(tags).WithTypeName("[]string")},
          {"Created", gt::Value::MakeStruct("time.Time", {}).WithText("2023-01-02 03:04:05 +0000 UTC")},
          {"Labels", gt::Value::MakeMap(labels).WithTypeName("map[string]string")},
          {"Layers", gt::Value::MakeList(layers).WithTypeName("[]string")},
          {"Size", gt::Value::Int(12345)},
          {"Big", gt::Value::Uint(std::numeric_limits<uint64_t>::max())},
          {"Neg", gt::Value::Int(std::numeric_limits<int64_t>::min())},
          {"Ratio", gt::Value::Float(-0.5)},
          {"Yes", gt::Value::Bool(true)},
          {"NilPtr", gt::Value::Nil("*main.Inner")},
          {"NilList", gt::Value::Nil("[]string")},
          {"NilMap", gt::Value::Nil("map[string]string")},
          {"Inner", inner},
          {"Fn", gt::Value::Func([](std::span<const gt::Value> args) -> Result<gt::Value> {
             // Accepts any number of arguments, none included, and returns their count, so {{call
             // .Fn 1 2}} yields 2.
             return gt::Value::Int(static_cast<int64_t>(args.size()));
           })},
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and shared by all later inputs, hence const.
  static const gt::Value record = makeData();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A new template for each input keeps definitions from leaking into the next one, so a failure
  // reproduces from its input alone.
  gt::Template t("fuzz");
  if (!t.Parse(input).ok()) return 0;
  budgetWriter w;
  (void)t.Execute(w, record);
  // A fresh writer gives this run the full budget even if the first used its own up. Running "x"
  // by name reaches a definition that the main template may never invoke.
  budgetWriter w2;
  (void)t.ExecuteTemplate(w2, "x", record);
  return 0;
}
