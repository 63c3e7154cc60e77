// The generated 10 MB HCL project of hcl_bench.cpp, for benchmarks that
// compare their throughput with the HCL parser's in the same run.
#pragma once

#include <string>
#include <vector>

namespace quodra::bench {

// The project's files (about 100 KB each), generated once per process.
const std::vector<std::string>& GeneratedHCLProject();

}  // namespace quodra::bench
