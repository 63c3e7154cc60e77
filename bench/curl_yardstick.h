// The curl yardstick of the backend benchmarks: a command timed per
// iteration with the start-up of a curl process (the median of runs that
// transfer nothing, measured once per run) taken off.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quodra::bench {

// Seconds of one run of `command` (its output discarded); negative when it fails.
inline double RunCommand(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rc == 0 ? s : -1;
}

inline double CurlStartup() {
  static const double startup = [] {
    std::vector<double> runs;
    for (int i = 0; i < 21; ++i) runs.push_back(RunCommand("curl -s -o /dev/null file:///dev/null"));
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return startup;
}

// Writes `bytes` to `file`; returns its path.
inline std::string WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

// Runs `commands` in turn, one per iteration, as the iteration's manual time
// less curl's start-up; `bytes` per iteration.
inline void TimeCurl(benchmark::State& st, const std::vector<std::string>& commands, std::size_t bytes,
                     const std::string& label) {
  const double startup = CurlStartup();
  std::size_t i = 0;
  for (auto _ : st) {
    const double s = RunCommand(commands[i++ % commands.size()]);
    if (s < 0) return st.SkipWithError("curl failed");
    st.SetIterationTime(std::max(s - startup, 0.0));
  }
  st.SetLabel(label + ", curl start-up " + std::to_string(startup * 1000).substr(0, 4) + " ms subtracted");
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace quodra::bench
