// Generated state documents of a given size for the backend benchmarks:
// rows of tables, each with eight columns, until the compact JSON reaches
// the size asked for.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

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
  for (std::size_t i = 0; state::EncodeState(s).size() < bytes; ++i) {
    for (int k = 0; k < 100; ++k, ++i) {
      state::ResourceState r;
      r.Type = "postgres_table";
      r.Name = "table_" + std::to_string(i);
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

}  // namespace quodra::bench
