// The state document's codec on its own: DecodeState and EncodeState of the
// generated states of 1, 5 and 10 MiB that the backend benchmarks save and
// load, in bytes per second of compact JSON. A backend's Load is its I/O
// plus DecodeState of what it read, its Save EncodeState plus its I/O.
// StateCodecGzip is the Cloud Storage backend's body, GzipState: the
// document written and compressed in pieces on several threads, timed in
// real time and in the CPU time of the whole process.
//
//   quodra_bench --benchmark_filter=StateCodec --benchmark_repetitions=5
//
// StateCodecDecodeCPU reports the CPU time of all threads per decode, the
// cost the helper threads hide from the wall clock; StateCodecDecodeSmall
// decodes a document of 192 KiB, small enough to be read in order on one
// thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "generated_state.h"
#include "state/backends/gcs_backend.h"
#include "state/state_json.h"

namespace quodra {
namespace {

void BM_StateCodecDecode(benchmark::State& st) {
  const std::string json = state::EncodeState(bench::GeneratedStateOf(static_cast<std::size_t>(st.range(0))));
  std::size_t resources = 0;
  for (auto _ : st) {
    auto loaded = state::DecodeState(json);
    if (!loaded.ok()) return st.SkipWithError(loaded.error().message().c_str());
    resources = loaded->Resources.size();
    benchmark::DoNotOptimize(loaded);
  }
  st.counters["resources"] = static_cast<double>(resources);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(json.size()));
}

// The same decode with the process's CPU time (all threads) as its time.
void BM_StateCodecDecodeCPU(benchmark::State& st) { BM_StateCodecDecode(st); }

void BM_StateCodecDecodeSmall(benchmark::State& st) {
  static const std::string json = state::EncodeState(bench::GeneratedState(192 * 1024));
  for (auto _ : st) {
    auto loaded = state::DecodeState(json);
    if (!loaded.ok()) return st.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(json.size()));
}

void BM_StateCodecEncode(benchmark::State& st) {
  const state::State& s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = state::EncodeState(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_StateCodecGzip(benchmark::State& st) {
  const state::State& s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(0)));
  const std::size_t bytes = state::EncodeState(s).size();
  std::size_t packed = 0;
  for (auto _ : st) {
    auto body = state::backends::GzipState(s);
    if (!body.ok()) return st.SkipWithError(body.error().message().c_str());
    packed = body->size();
    benchmark::DoNotOptimize(body);
  }
  st.counters["packed_bytes"] = static_cast<double>(packed);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(bytes));
}

void Sizes(benchmark::internal::Benchmark* b) {
  bench::WithBest(b->Arg(1)->Arg(5)->Arg(10))->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_StateCodecDecode)->Apply(Sizes);
BENCHMARK(BM_StateCodecDecodeCPU)->Apply([](benchmark::internal::Benchmark* b) {
  bench::WithBest(b->Arg(1)->Arg(5))->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
});
BENCHMARK(BM_StateCodecDecodeSmall)->Apply([](benchmark::internal::Benchmark* b) {
  bench::WithBest(b)->Unit(benchmark::kMicrosecond);
});
BENCHMARK(BM_StateCodecEncode)->Apply(Sizes);
BENCHMARK(BM_StateCodecGzip)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::WithBest(b->Arg(1)->Arg(5))->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    });

}  // namespace
}  // namespace quodra
