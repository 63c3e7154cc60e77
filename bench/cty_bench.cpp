// Benchmarks of the typed value library: number arithmetic and texts,
// conversions, string normalisation, JSON and function calls.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/cty/convert.h"
#include "platform/cty/function.h"
#include "platform/cty/json.h"
#include "platform/cty/number.h"
#include "platform/cty/text.h"
#include "platform/cty/value.h"

namespace {

using namespace quodra::platform::cty;

void BM_NumberAddSmallIntegers(benchmark::State& state) {
  // Parsing happens before the loop, so only Add is timed. The * assumes both parses succeed.
  Number a = *Number::Parse("12345"), b = *Number::Parse("678");
  for (auto _ : state) benchmark::DoNotOptimize(Number::Add(a, b));
}
BENCHMARK(BM_NumberAddSmallIntegers);

void BM_NumberAddDecimals(benchmark::State& state) {
  Number a = *Number::Parse("0.1"), b = *Number::Parse("0.2");
  for (auto _ : state) benchmark::DoNotOptimize(Number::Add(a, b));
}
BENCHMARK(BM_NumberAddDecimals);

void BM_NumberMultiplyDecimals(benchmark::State& state) {
  Number a = *Number::Parse("1.5"), b = *Number::Parse("0.3");
  for (auto _ : state) benchmark::DoNotOptimize(Number::Multiply(a, b));
}
BENCHMARK(BM_NumberMultiplyDecimals);

void BM_NumberDivide(benchmark::State& state) {
  // One divided by three has no finite decimal expansion, so this times the division's handling of
  // a result that cannot be exact.
  Number a = *Number::Parse("1"), b = *Number::Parse("3");
  for (auto _ : state) benchmark::DoNotOptimize(Number::Divide(a, b));
}
BENCHMARK(BM_NumberDivide);

void BM_NumberParse(benchmark::State& state) {
  // The range index picks one text: a small integer, a decimal fraction, a 30-digit integer and an
  // exponent form. DenseRange(0, 3) runs each once, labelled with its text.
  const char* texts[] = {"42", "0.1", "123456789012345678901234567890", "1.5e-7"};
  const char* text = texts[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(Number::Parse(text));
  state.SetLabel(text);
}
BENCHMARK(BM_NumberParse)->DenseRange(0, 3);

void BM_NumberToString(benchmark::State& state) {
  // The first three values come from parsing and division, and the last from a double. The same
  // 1/3 quotient used in BM_NumberDivide appears here as text.
  Number values[] = {*Number::Parse("42"), *Number::Parse("0.1"), *Number::Divide(*Number::Parse("1"), *Number::Parse("3")),
                     Number::FromDouble(1.4142135623730951)};
  const Number& n = values[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(n.ToString());
  // Only the first 20 characters are used as the label, so a long expansion such as the 1/3 value
  // stays readable.
  state.SetLabel(n.ToString().substr(0, 20));
}
BENCHMARK(BM_NumberToString)->DenseRange(0, 3);

void BM_ConvertStringToNumber(benchmark::State& state) {
  Value v = Value::StringVal("1234.5");
  for (auto _ : state) benchmark::DoNotOptimize(Convert(v, Type::Number()));
}
BENCHMARK(BM_ConvertStringToNumber);

void BM_ConvertTupleToListOfString(benchmark::State& state) {
  Value::Elements elems;
  // Odd i gives an integer and even i a string such as "item0", 50 of each. The tuple mixes
  // element types, and the conversion target is a list of Dynamic.
  for (int i = 0; i < 100; ++i) elems.push_back(i % 2 ? Value::IntVal(i) : Value::StringVal("item" + std::to_string(i)));
  Value tuple = Value::TupleVal(std::move(elems));
  Type want = Type::List(Type::Dynamic());
  for (auto _ : state) benchmark::DoNotOptimize(Convert(tuple, want));
}
BENCHMARK(BM_ConvertTupleToListOfString);

void BM_NormalizeNFC(benchmark::State& state) {
  std::string ascii(64, 'a');
  std::string composed = "caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC";
  std::string decomposed = "cafe\xCC\x81 nai\xCC\x88ve re\xCC\x81sume\xCC\x81";
  const std::string* inputs[] = {&ascii, &composed, &decomposed};
  // Range 0 selects the 64 ASCII bytes, 1 composed and 2 decomposed.
  const std::string& s = *inputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeNFC(s));
}
BENCHMARK(BM_NormalizeNFC)->DenseRange(0, 2);

void BM_JSONRoundTrip(benchmark::State& state) {
  std::string json = R"({"name":"users","columns":[{"name":"id","type":"bigint","nullable":false},)"
                     R"({"name":"email","type":"text","nullable":true,"length":255.5}],"tags":{"a":"1","b":"2"}})";
  for (auto _ : state) {
    auto v = ValueFromJSON(json);
    benchmark::DoNotOptimize(MarshalJSON(*v));
  }
}
BENCHMARK(BM_JSONRoundTrip);

void BM_FunctionCall(benchmark::State& state) {
  FunctionSpec spec;
  Parameter a;
  a.name = "a";
  a.type = Type::Number();
  Parameter b = a;
  b.name = "b";
  spec.params = {a, b};
  spec.type = StaticReturnType(Type::Number());
  // Errors from Add are returned as they are. Only a successful sum is wrapped back into a Number
  // value.
  spec.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
    auto r = Number::Add(args[0].AsNumber(), args[1].AsNumber());
    if (!r.ok()) return r.error();
    return Value::NumberVal(*r);
  };
  Function f(std::move(spec));
  // a is an integer value while b is the string "40", and both parameters are typed Number. Each
  // call therefore covers checking the arguments against the spec as well as running impl.
  std::vector<Value> args = {Value::IntVal(2), Value::StringVal("40")};
  for (auto _ : state) benchmark::DoNotOptimize(f.Call("add", args));
}
BENCHMARK(BM_FunctionCall);

}  // namespace
