// The curl yardstick of the backend benchmarks: a curl command timed per
// iteration by curl's own clock. Each transfer of the command reports its
// total time (from the start of the transfer to its last byte, name lookup
// and connect included) with --write-out, and an iteration's time is the
// sum of its transfers' times: the start-up of the curl process (loading
// the program and its libraries, reading the options and the request body
// into memory) is left out exactly, instead of being estimated apart and
// subtracted, which on a loaded machine can take off more or less than the
// start-up the command itself paid.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "state/state_json.h"

namespace quodra::bench {

// Options that make curl print a transfer's total time in seconds, on the
// command line (kCurlTimed) or in a config file read with -K (kCurlTimedConfig),
// where each block after a "next" needs its own.
inline constexpr char kCurlTimed[] = " -w '%{time_total}\\n' ";
inline constexpr char kCurlTimedConfig[] = "write-out = \"%{time_total}\\n\"\n";
// No "Expect: 100-continue" round trip before a body (curl asks for one on
// bodies over a megabyte); the backends never ask for it.
inline constexpr char kCurlNoExpect[] = " -H 'Expect:' ";

// Runs `command` (its standard error discarded) and returns what it wrote
// on standard output in `out`; false when it fails.
inline bool RunCapture(const std::string& command, std::string& out) {
  out.clear();
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0;
}

// Runs `command` (its output discarded); true when it succeeds.
inline bool RunCommand(const std::string& command) {
  std::string out;
  return RunCapture(command, out);
}

// The sum of the transfer times a timed curl command printed, one a line;
// negative when it printed none.
inline double TransferSeconds(const std::string& printed) {
  double total = 0;
  int count = 0;
  const char* p = printed.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const double s = std::strtod(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    total += s;
    ++count;
    p = end;
  }
  return count > 0 ? total : -1;
}

// Writes `bytes` to `file`; returns its path.
inline std::string WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

// Runs `commands` in turn, one per iteration, each a curl command whose
// transfers report their times (kCurlTimed / kCurlTimedConfig); the
// iteration's manual time is the sum of those times. `bytes` per iteration.
inline void TimeCurl(benchmark::State& st, const std::vector<std::string>& commands, std::size_t bytes,
                     const std::string& label) {
  std::size_t i = 0;
  std::string printed;
  for (auto _ : st) {
    const bool ok = RunCapture(commands[i++ % commands.size()], printed);
    const double s = TransferSeconds(printed);
    if (!ok || s < 0) return st.SkipWithError("curl failed");
    st.SetIterationTime(s);
  }
  st.SetLabel(label + ", curl's transfer times");
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(bytes));
}

// Shows beside a Load's time the share of it that decoding the document
// takes: `json` (the stored document) decoded on its own, best of three,
// as decode_ms, and as decode_pct of `loadSeconds`, the Load's wall time
// per iteration.
inline void ReportDecodeShare(benchmark::State& st, const std::string& json, double loadSeconds) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto decoded = state::DecodeState(json);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!decoded.ok()) return st.SkipWithError("decode failed");
    best = i == 0 ? s : std::min(best, s);
  }
  st.counters["decode_ms"] = best * 1e3;
  if (loadSeconds > 0) st.counters["decode_pct"] = 100 * best / loadSeconds;
}

// Times the benchmark's Loads by hand: each from the call until the decoded
// state is in the caller's hands, which is what curl's transfer time
// stands beside. Freeing the loaded state afterwards is left out of that
// time and reported on its own ("free_ms", the mean per Load), as is the
// decoding of the same document ("decode_ms", ReportDecodeShare). `load`
// returns the backend's base::Result<state::State>.
template <typename LoadFn>
void TimeLoads(benchmark::State& st, const std::string& json, LoadFn load) {
  using Clock = std::chrono::steady_clock;
  double loading = 0;
  double freeing = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    std::optional loaded = load();
    const auto done = Clock::now();
    if (!loaded->ok()) return st.SkipWithError(("load failed: " + loaded->error().message()).c_str());
    benchmark::DoNotOptimize((*loaded)->Resources.size());
    loaded.reset();
    const auto freed = Clock::now();
    const double seconds = std::chrono::duration<double>(done - start).count();
    st.SetIterationTime(seconds);
    loading += seconds;
    freeing += std::chrono::duration<double>(freed - done).count();
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["free_ms"] = freeing / n * 1e3;
  ReportDecodeShare(st, json, loading / n);
}

}  // namespace quodra::bench
