// Generated state documents of a given size for the backend benchmarks:
// rows of tables, each with eight columns, until the compact JSON reaches
// the size asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "state/state.h"
#include "state/state_json.h"

namespace quodra::bench {

// A state whose compact JSON is about `bytes` long.
inline state::State GeneratedState(std::size_t bytes) {
  state::State s;
  s.Version = 1;
  s.Serial = 1;
  s.Lineage = "bench";
  s.Quodra = "0.1.2-beta";
  s.Backend.Type = "bench";
  std::size_t next = 0;
  auto addHundred = [&] {
    for (int k = 0; k < 100; ++k, ++next) {
      state::ResourceState r;
      r.Type = "postgres_table";
      r.Name = "table_" + std::to_string(next);
      r.Provider = "postgres";
      r.Mode = "managed";
      state::ResourceInstance inst;
      inst.Status = "created";
      state::ValueMap attrs;
      for (int c = 0; c < 8; ++c) {
        attrs["column_" + std::to_string(c)] = base::Value("VARCHAR(255) NOT NULL DEFAULT 'x'");
      }
      inst.Attributes = std::move(attrs);
      r.Instances.push_back(std::move(inst));
      s.Resources.push_back(std::move(r));
    }
  };
  // Every hundred rows add about as many bytes as the last hundred did, so
  // the document is encoded only a few times on its way to the size.
  std::size_t size = state::EncodeState(s).size();
  while (size < bytes) {
    const std::size_t before = size;
    addHundred();
    size = state::EncodeState(s).size();
    const std::size_t step = size - before;
    for (std::size_t estimate = size + step; estimate < bytes; estimate += step) addHundred();
    size = state::EncodeState(s).size();
  }
  return s;
}

// The generated state of `mb` MiB, made once per size.
inline const state::State& GeneratedStateOf(std::size_t mb) {
  static std::map<std::size_t, state::State> cache;
  auto it = cache.find(mb);
  if (it == cache.end()) it = cache.emplace(mb, GeneratedState(mb * 1024 * 1024)).first;
  return it->second;
}

// The shared document encoding's share of a backend's Save (decode: false)
// or Load (true) of the generated state of `mb` MiB, timed on its own so
// that a backend's own I/O path reads as its time less this one.
inline void TimeEncoding(benchmark::State& st, std::size_t mb, bool decode) {
  const state::State& s = GeneratedStateOf(mb);
  const std::string json = state::EncodeState(s);
  for (auto _ : st) {
    if (decode) {
      auto loaded = state::DecodeState(json);
      if (!loaded.ok()) return st.SkipWithError("decode failed");
      benchmark::DoNotOptimize(loaded->Resources.size());
    } else {
      benchmark::DoNotOptimize(state::EncodeState(s).size());
    }
  }
  st.SetLabel(decode ? "decode" : "encode");
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(json.size()));
}

// Adds the best repetition ("_min") to a benchmark's aggregates: on a
// shared machine the fastest run is the one least disturbed by others.
inline benchmark::internal::Benchmark* WithBest(benchmark::internal::Benchmark* b) {
  return b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

}  // namespace quodra::bench
