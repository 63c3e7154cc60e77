// libFuzzer target: parses its input as an HCL expression and evaluates it
// in a context with variables of every kind and state (known, null,
// unknown) and a few functions, twice: with that context and with none.
// Evaluation must end without a crash, a hang or a sanitizer report,
// whatever the input.
//
// Build (clang, sanitizers on), from the source root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/hcl_eval_fuzz.cpp src/platform/hcl/*.cpp src/platform/cty/*.cpp src/base/*.cpp \
//     -lfmt -licuuc -licui18n -lssl -lcrypto -o hcl_eval_fuzz
//   ./hcl_eval_fuzz -max_total_time=60 -max_len=512 tests/fixtures/hcl/corpus
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cty/json.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"

namespace {

using quodra::platform::cty::Function;
using quodra::platform::cty::FunctionSpec;
using quodra::platform::cty::Parameter;
using quodra::platform::cty::Type;
using quodra::platform::cty::Value;
namespace cty = quodra::platform::cty;
namespace hcl = quodra::platform::hcl;

Value FromJson(const char* value, const char* type) {
  return cty::UnmarshalJSON(value, cty::UnmarshalTypeJSON(type).value()).value();
}

hcl::EvalContext MakeContext() {
  hcl::EvalContext ctx;
  ctx.SetVariable("s", Value::StringVal("hello"));
  ctx.SetVariable("n", Value::IntVal(3));
  ctx.SetVariable("b", Value::True());
  ctx.SetVariable("l", FromJson(R"(["a","b"])", R"(["list","string"])"));
  ctx.SetVariable("st", FromJson(R"([1,2])", R"(["set","number"])"));
  ctx.SetVariable("m", FromJson(R"({"x":{"y":[1]}})", R"(["map",["object",{"y":["list","number"]}]])"));
  ctx.SetVariable("t", FromJson(R"([1,"x",null])", R"(["tuple",["number","string","bool"]])"));
  ctx.SetVariable("ns", Value::Null(Type::String()));
  ctx.SetVariable("nd", Value());
  ctx.SetVariable("us", Value::Unknown(Type::String()));
  ctx.SetVariable("ud", Value::DynamicVal());
  ctx.SetVariable("ul", Value::Unknown(Type::List(Type::Number())));
  ctx.SetVariable("uo", Value::Unknown(Type::Object({{"a", Type::Number()}})));
  FunctionSpec pass;
  pass.params = {Parameter{"value", "", Type::Dynamic(), true, true, true}};
  pass.type = [](const std::vector<Value>& a) -> cty::Outcome<Type> { return a[0].type(); };
  pass.impl = [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> { return a[0]; };
  ctx.SetFunction("pass", Function(pass));
  FunctionSpec join;
  join.params = {Parameter{"sep", "", Type::String()}};
  join.varParam = Parameter{"items", "", Type::List(Type::String())};
  join.type = cty::StaticReturnType(Type::String());
  join.impl = [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
    std::string out;
    for (size_t i = 1; i < a.size(); ++i) {
      for (const Value& v : a[i].AsElements()) out += v.IsKnown() && !v.IsNull() ? v.AsString() : "";
    }
    return Value::StringVal(out);
  };
  ctx.SetFunction("join", Function(join));
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const hcl::EvalContext ctx = MakeContext();
  hcl::Diagnostics diags;
  hcl::ExprPtr e = hcl::ParseExpression(std::string(reinterpret_cast<const char*>(data), size), "fuzz.hcl", diags);
  hcl::Diagnostics evalDiags;
  hcl::Evaluate(*e, &ctx, evalDiags);
  hcl::Evaluate(*e, nullptr, evalDiags);
  for (const hcl::Diagnostic& d : evalDiags) (void)d.Text();
  return 0;
}
