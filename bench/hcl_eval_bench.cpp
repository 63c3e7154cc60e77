// Throughput of the expression evaluator: 100,000 evaluations of attribute
// expressions of mixed kinds (templates, for expressions over 100-element
// lists, arithmetic, traversals, splats and function calls), and the same
// expressions through the reference implementation (the Go program in
// bench/hcl_reference/eval, built on the fly when Go and the Debian HCL
// packages are installed). Both report evaluations per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hcl/functions/registry.h"
#include "platform/cty/json.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"

namespace {

using nlohmann::json;
namespace phcl = quodra::platform::hcl;
namespace cty = quodra::platform::cty;

// Evaluations per benchmark iteration, cycled over the expressions: with 12 expressions, 100000 =
// 12 × 8333 + 4, so the first four run 8,334 times and the rest 8,333. The same count is passed to
// the reference program.
constexpr int kEvaluations = 100000;

// These strings are parsed here and also written as the reference program's cases, so both sides
// evaluate identical text.
const std::vector<std::string> kExpressions = {
    "\"Hello, ${name}! You have ${count} items in ${region}.\"",
    "[for s in words : upper(s)]",
    "{for i, s in words : s => i if i % 2 == 0}",
    "(count + 7) * 3 - count / 2 % 7",
    "join(\",\", words)",
    "length(words) + max(nums...)",
    "settings.enabled ? settings.port : 0",
    "[for n in nums : n * 2 if n > 50]",
    "format(\"%s-%d\", name, count)",
    "\"%{ for s in few }${s},%{ endfor }\"",
    "rows[*].id",
    "count >= 10 && name != \"\" || !settings.enabled",
};

// The contexts and cases as the reference program reads them.
json CaseFile() {
  json words = json::array(), nums = json::array(), rows = json::array();
  for (int i = 0; i < 100; ++i) {
    words.push_back("word" + std::to_string(i));
    nums.push_back(i);
    rows.push_back({{"id", i}, {"name", "row" + std::to_string(i)}});
  }
  // Each variable carries its value and a type in the cty JSON type notation; BenchContext decodes
  // the type first and reads the value against it.
  json vars = {
      {"name", {{"value", "quodra"}, {"type", "string"}}},
      {"region", {{"value", "eu-west-1"}, {"type", "string"}}},
      {"count", {{"value", 42}, {"type", "number"}}},
      {"words", {{"value", words}, {"type", json::array({"list", "string"})}}},
      {"nums", {{"value", nums}, {"type", json::array({"list", "number"})}}},
      {"few", {{"value", json::array({"a", "b", "c"})}, {"type", json::array({"list", "string"})}}},
      {"settings",
       {{"value", {{"enabled", true}, {"port", 5432}}},
        {"type", json::array({"object", {{"enabled", "bool"}, {"port", "number"}}})}}},
      {"rows",
       {{"value", rows}, {"type", json::array({"list", json::array({"object", {{"id", "number"}, {"name", "string"}}})})}}},
  };
  json cases = json::array();
  for (const auto& e : kExpressions) cases.push_back({{"ctx", "bench"}, {"expr", e}});
  // Every case names the one context "bench". The "functions" entry is not read by BenchContext,
  // which takes its functions from the registry.
  return {{"contexts", {{"bench", {{"variables", vars}, {"functions", "stdlib"}}}}}, {"cases", cases}};
}

// The C++ context is built from the same JSON as the reference program's, so both see the same
// values.
phcl::EvalContext BenchContext(const json& file) {
  phcl::EvalContext ctx;
  for (const auto& [name, v] : file["contexts"]["bench"]["variables"].items()) {
    auto type = cty::UnmarshalTypeJSON(v["type"].dump()).value();
    ctx.SetVariable(name, cty::UnmarshalJSON(v["value"].dump(), type).value());
  }
  ctx.functions = quodra::hcl::functions::NewRegistry().GetFunctions();
  return ctx;
}

void BM_HclEvaluateMixedExpressions(benchmark::State& state) {
  json file = CaseFile();
  phcl::EvalContext ctx = BenchContext(file);
  std::vector<phcl::ExprPtr> exprs;
  // Parsing stays outside the timed loop, so only evaluation is measured.
  for (const auto& e : kExpressions) {
    phcl::Diagnostics diags;
    exprs.push_back(phcl::ParseExpression(e, "bench.hcl", diags));
    if (diags.HasErrors()) state.SkipWithError(diags.Text().c_str());
  }
  // Failures are summed inside the loop and reported once after it.
  int64_t errors = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEvaluations; ++i) {
      phcl::Diagnostics diags;
      benchmark::DoNotOptimize(phcl::Evaluate(*exprs[i % exprs.size()], &ctx, diags));
      errors += diags.HasErrors();
    }
  }
  if (errors != 0) state.SkipWithError("an expression failed to evaluate");
  // A rate counter divides the evaluations by the elapsed time: three iterations of 100,000 in 1.5
  // s read as 200,000 per second.
  state.counters["evaluations_per_second"] =
      benchmark::Counter(static_cast<double>(kEvaluations) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HclEvaluateMixedExpressions)->Unit(benchmark::kMillisecond);

// Runs `command` through the shell; its standard output, or nothing when it
// fails.
std::optional<std::string> Capture(const std::string& command) {
  // pclose as the deleter closes the pipe on an early return.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // The pointer is released before the explicit pclose so the pipe is not closed twice, and so the
  // exit status can be checked: a nonzero status discards any output read.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

void BM_HclEvaluateMixedExpressionsReference(benchmark::State& state) {
  const std::filesystem::path benchDir = QUODRA_BENCH_SOURCE_DIR;
  // The process id in the directory name keeps concurrent runs from sharing build output.
  const std::filesystem::path work = std::filesystem::temp_directory_path() / ("hcl_eval_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const std::string bin = (work / "hcl_eval_reference").string();
  // GO111MODULE=off makes go build search GOPATH, which adds the system package tree under
  // /usr/share/gocode. 2>&1 sends compiler messages into the captured output instead of the
  // terminal.
  const std::string build = "cd '" + work.string() + "' && GOPATH='" + work.string() +
                            "/gopath:/usr/share/gocode' GO111MODULE=off GOFLAGS= go build -o '" + bin + "' '" +
                            (benchDir / "hcl_reference/eval/main.go").string() + "' 2>&1";
  if (!Capture(build)) {
    state.SkipWithError("the reference program cannot be built (go and the Debian HCL packages are needed)");
    std::filesystem::remove_all(work);
    return;
  }
  const std::string cases = (work / "cases.json").string();
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // the program reads it.
  std::ofstream(cases) << CaseFile().dump();
  double perSecond = 0;
  for (auto _ : state) {
    // Each iteration starts the program once; it evaluates kEvaluations expressions and prints
    // JSON with errors, per_second and seconds.
    auto out = Capture("'" + bin + "' bench '" + cases + "' " + std::to_string(kEvaluations));
    if (!out) {
      state.SkipWithError("the reference program failed");
      break;
    }
    json r = json::parse(*out);
    if (r["errors"].get<int>() != 0) state.SkipWithError("an expression failed in the reference program");
    perSecond = r["per_second"].get<double>();
    // The iteration's time is the seconds the program reports, not the time Capture took, which
    // also includes starting the process.
    state.SetIterationTime(r["seconds"].get<double>());
  }
  // Only the last iteration's rate is kept.
  state.counters["evaluations_per_second"] = perSecond;
  std::filesystem::remove_all(work);
}
// UseManualTime makes the library use SetIterationTime. The count is fixed at three because every
// iteration is a full run of the program.
BENCHMARK(BM_HclEvaluateMixedExpressionsReference)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
