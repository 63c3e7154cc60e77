// `scan quick`: enumerates the resources of the stored state, with counts
// per type and provider, without connecting to any database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "log/run_log.h"
#include "platform/cli/command.h"
#include "state/state.h"

namespace quodra::cli::commands {

struct BasicResource {
  std::string Type;
  std::string Name;
  std::string Provider;
  std::map<std::string, std::string> BasicInfo;
};

struct QuickScanResult {
  std::vector<BasicResource> Resources;
  std::map<std::string, std::int64_t> ResourceCounts;
  std::map<std::string, std::int64_t> ProviderCounts;
  std::int64_t TotalResources = 0;
  std::int64_t StateFileSize = 0;
  base::Time LastModified;
  base::Time ScannedAt;
  std::int64_t ScanDurationMs = 0;
};

std::unique_ptr<platform::cli::Command> NewScanQuickCommand(log::RunLogger* logger);

// The resources of `s` in state order with their counts; basic_info holds
// the text values of "status", "type", "engine", "version" and "region" of
// each resource's first instance.
void enumerateResources(const state::State& s, QuickScanResult& result);

struct StateFileInfo {
  std::int64_t Size = 0;
  base::Time Modified;
};
// The first state file found among "./terraform.tfstate", "./quodra.tfstate",
// "./.terraform/terraform.tfstate" and "./.quodra/terraform.tfstate";
// "state file not found" when none is.
base::Result<StateFileInfo> getStateFileInfo();

// The whole scan: loads the state, enumerates it and writes the result to
// `outputPath` (when set), as JSON on `out` (`json`) or as the human report
// on `out`. Never writes the state.
base::Error runQuickScan(log::RunLogger& logger, const std::string& outputPath, bool json,
                         bool includeState, std::ostream& out);

// Two-space JSON of the result, without a final line feed.
std::string quickResultJSON(const QuickScanResult& result);
base::Error outputQuickResults(const QuickScanResult& result, const std::string& path,
                               std::ostream& out);
void outputQuickResultsHuman(const QuickScanResult& result, std::ostream& out);

}  // namespace quodra::cli::commands
