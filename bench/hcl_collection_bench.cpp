// How the collection functions that compare elements scale: distinct,
// setintersection and setsubtract through the expression function table, a
// `for` expression building an object, and regexall over a text of as many
// lines, each on 10,000, 100,000 and 1,000,000 elements. The figure to
// read is the time per element (the per_element counter of the "_min" row,
// the best of five runs, so that other work on the machine weighs less):
// linear or n log n work keeps it nearly flat from 10,000 to 1,000,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hcl/functions/registry.h"
#include "platform/cty/convert.h"
#include "platform/cty/value.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"

namespace {

namespace cty = quodra::platform::cty;
namespace phcl = quodra::platform::hcl;
using cty::Value;

// "item-<i mod distinct>" for i in [0, n): every value repeats n / distinct times.
Value Strings(std::int64_t n, std::int64_t distinct, std::int64_t offset = 0) {
  Value::Elements elements;
  elements.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) elements.push_back(Value::StringVal("item-" + std::to_string((i + offset) % distinct)));
  return Value::ListVal(std::move(elements)).value();
}

const cty::Function& Function(const std::string& name) {
  static const auto registry = quodra::hcl::functions::NewRegistry();
  return registry.GetFunctions().at(name);
}

// Seconds per element, read as the inverse of a rate.
void CountElements(benchmark::State& state) {
  state.counters["per_element"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Call(benchmark::State& state, const std::string& name, const std::vector<Value>& args) {
  const cty::Function& fn = Function(name);
  // One untimed call first: at a million elements a single timed call would
  // mostly measure the heap growing to its size for the first time.
  benchmark::DoNotOptimize(fn.Call(name, args));
  for (auto _ : state) {
    auto result = fn.Call(name, args);
    if (!result.ok()) state.SkipWithError(result.diagnostics.front().detail.c_str());
    benchmark::DoNotOptimize(result.value);
  }
  CountElements(state);
}

void BM_Distinct(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Call(state, "distinct", {Strings(n, n / 2)});
}

// Two sets of n elements overlapping by half.
void BM_SetIntersection(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto a = cty::Convert(Strings(n, n), cty::Type::Set(cty::Type::String())).value();
  auto b = cty::Convert(Strings(n, 2 * n, n / 2), cty::Type::Set(cty::Type::String())).value();
  Call(state, "setintersection", {a, b});
}

void BM_SetSubtract(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto a = cty::Convert(Strings(n, n), cty::Type::Set(cty::Type::String())).value();
  auto b = cty::Convert(Strings(n, 2 * n, n / 2), cty::Type::Set(cty::Type::String())).value();
  Call(state, "setsubtract", {a, b});
}

// Evaluates `expression` with `input` as the variable `rows`.
void Evaluate(benchmark::State& state, const std::string& expression, const Value& input) {
  phcl::Diagnostics diags;
  auto expr = phcl::ParseExpression(expression, "bench.qd", diags);
  phcl::EvalContext ctx;
  ctx.SetVariable("rows", input);
  static const auto registry = quodra::hcl::functions::NewRegistry();
  ctx.functions = registry.GetFunctions();
  {
    phcl::Diagnostics warmUp;  // as in Call
    benchmark::DoNotOptimize(phcl::Evaluate(*expr, &ctx, warmUp));
  }
  for (auto _ : state) {
    phcl::Diagnostics evalDiags;
    Value v = phcl::Evaluate(*expr, &ctx, evalDiags);
    if (evalDiags.HasErrors()) state.SkipWithError(evalDiags.Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  CountElements(state);
}

void BM_ForObject(benchmark::State& state) {
  Evaluate(state, "{for i, r in rows : r => i}", Strings(state.range(0), state.range(0)));
}

// A text of n lines "key<i>=<7i>", every line a match.
void BM_RegexAll(benchmark::State& state) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "key" + std::to_string(i) + "=" + std::to_string(7 * i) + "\n";
  Evaluate(state, R"(regexall("(?m)^\\w+=\\d+$", rows))", Value::StringVal(text));
}

double Fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

#define SCALES                                                                                 \
  Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Repetitions(5)        \
      ->ComputeStatistics("min", Fastest)->DisplayAggregatesOnly(true)
BENCHMARK(BM_Distinct)->SCALES;
BENCHMARK(BM_SetIntersection)->SCALES;
BENCHMARK(BM_SetSubtract)->SCALES;
BENCHMARK(BM_ForObject)->SCALES;
BENCHMARK(BM_RegexAll)->SCALES;

}  // namespace
