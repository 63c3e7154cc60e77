// The option values of one `plan` run, filled from the command's flags and
// handed by value to its steps and renderings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quodra::plan {

struct UnifiedPlanOptions {
  std::string ConfigFile;
  std::string OutFile;        // empty: no plan file
  bool Detailed = false;      // echoed in the JSON rendering only
  bool DataAnalysis = true;   // the planner's detailed-analysis option
  std::string Format = "text";
  bool UseState = true;
  bool RefreshState = false;
  bool Explain = false;
  std::string SchemaVersion = "v0.1";
  bool MultiProvider = true;
  std::string Provider;       // provider-name filter of the multi-provider step
  bool ShowDependencies = false;
  bool ValidateOnly = false;
  std::int64_t Parallelism = 4;  // read by nothing
  std::chrono::nanoseconds Timeout = std::chrono::minutes(10);
  std::vector<std::string> VarFiles;
  std::vector<std::string> Vars;
};

}  // namespace quodra::plan
