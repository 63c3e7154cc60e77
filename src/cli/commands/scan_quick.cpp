/*
 * Implements `scan quick`, which lists the resources of the loaded state without touching any
 * database. NewScanQuickCommand binds the flags into a shared QuickFlags that the Run closure
 * reads once parsing is done, then calls runQuickScan. That function loads the state through
 * createStateManager, can add size and time of a state file found by getStateFileInfo, fills a
 * QuickScanResult with enumerateResources, times the run and logs it. It then writes the result
 * one way only: JSON to the file named by --output, JSON on the stream when --format is set, or
 * the human report.
 */
#include "cli/commands/scan_quick.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "cli/commands/scan_common.h"

namespace quodra::cli::commands {

namespace {

constexpr char kQuickLong[] =
    "Enumerate all resources from the state file without deep analysis.\n\n"
    "The quick scan reads the current state file only: it opens no live\n"
    "database connection and samples no data.\n\n"
    "Examples:\n"
    "  quodra scan quick\n"
    "  quodra scan quick --output=resources.json\n"
    "  quodra scan quick --include-state";

struct QuickFlags {
  std::string output;
  bool format = false;
  bool includeState = false;
};

// The attribute keys copied into basic_info when they hold text.
constexpr const char* kBasicInfoKeys[] = {"status", "type", "engine", "version", "region"};

// `s` padded with blanks to `width` characters (never cut).
std::string PadRight(const std::string& s, std::size_t width) {
  // Width is measured with base::RuneCount rather than the byte size, so multi-byte names pad by
  // characters: "abc" at width 5 becomes "abc" plus two blanks, and a name already at or over the
  // width comes back unchanged.
  const std::size_t n = base::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// "2025-03-01 14:05:09" in local time.
std::string LocalTimeText(const base::Time& t) {
  const base::CivilTime c = base::ToCivil(t.Local());
  // Every field is zero-padded to a fixed width, so the text always has the same length and sorts
  // by time.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewScanQuickCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("quick");
  cmd->Short = "Fast resource discovery and basic enumeration";
  cmd->Long = kQuickLong;
  // Held by a shared_ptr so the flag storage outlives this factory; the parser writes into it and
  // the Run closure reads the same object.
  auto o = std::make_shared<QuickFlags>();
  auto& f = cmd->Flags();
  f.StringVar(&o->output, "output", "", "", "Output scan results to file");
  f.BoolVar(&o->format, "format", "", false, "Output in JSON format (default: human-readable)");
  f.BoolVar(&o->includeState, "include-state", "", false, "Include state file metadata in results");
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    // Used only when the factory was given a null logger; it lives for this one call.
    log::RunLogger fallback;
    return runQuickScan(logger ? *logger : fallback, o->output, o->format, o->includeState,
                        c.OutOrStdout());
  };
  return cmd;
}

void enumerateResources(const state::State& s, QuickScanResult& result) {
  for (const auto& r : s.Resources) {
    BasicResource entry{r.Type, r.Name, r.Provider, {}};
    // Only the first instance describes the resource.
    if (!r.Instances.empty() && r.Instances.front().Attributes) {
      const auto& attributes = *r.Instances.front().Attributes;
      for (const char* key : kBasicInfoKeys) {
        auto it = attributes.find(key);
        // Only string values are copied: a number such as "version": 14, a bool or an object under
        // one of these keys is left out of basic_info.
        if (it != attributes.end() && it->second.is_string()) {
          entry.BasicInfo[key] = it->second.as_string();
        }
      }
    }
    result.Resources.push_back(std::move(entry));
    // operator[] starts a missing key at zero, so the first resource of a type gives it a count of
    // 1.
    ++result.ResourceCounts[r.Type];
    ++result.ProviderCounts[r.Provider];
  }
  // Every state resource is pushed above, so the total equals the state's resource count.
  result.TotalResources = static_cast<std::int64_t>(result.Resources.size());
}

base::Result<StateFileInfo> getStateFileInfo() {
  // Relative to the working directory and tried in this order; the first path stat succeeds on
  // wins, and later ones are never looked at.
  for (const char* path : {"./terraform.tfstate", "./quodra.tfstate",
                           "./.terraform/terraform.tfstate", "./.quodra/terraform.tfstate"}) {
    struct stat st {};
    if (::stat(path, &st) != 0) continue;
    StateFileInfo info;
    info.Size = static_cast<std::int64_t>(st.st_size);
    // st_mtim carries seconds and nanoseconds, so the modification time keeps sub-second
    // precision.
    info.Modified = base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec))
                        .Local();
    return info;
  }
  return base::Error::New("state file not found");
}

base::Error runQuickScan(log::RunLogger& logger, const std::string& outputPath, bool json,
                         bool includeState, std::ostream& out) {
  // The steady clock measures the duration, unaffected by wall-clock changes; the wall clock only
  // stamps ScannedAt.
  const auto started = std::chrono::steady_clock::now();
  const base::Time startedAt = base::Time::Now();
  auto manager = createStateManager();
  if (!manager.ok()) return base::Error::Wrap(manager.error(), "failed to create state manager");
  auto loaded = (*manager)->GetState(base::Context::Background());
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load state");
  const state::State& s = *loaded;

  logger.Info("Starting quick resource discovery",
              {{"total_resources", static_cast<std::int64_t>(s.Resources.size())}});
  QuickScanResult result;
  result.ScannedAt = startedAt;
  // The file described here comes from the fixed paths in getStateFileInfo, not from the state
  // manager that loaded the state.
  if (includeState) {
    // Optional metadata: a missing file leaves the fields at zero.
    if (auto info = getStateFileInfo(); info.ok()) {
      result.StateFileSize = info->Size;
      result.LastModified = info->Modified;
    }
  }
  enumerateResources(s, result);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.ScanDurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  logger.Info("Quick scan completed",
              {{"total_resources", result.TotalResources},
               {"resource_types", static_cast<std::int64_t>(result.ResourceCounts.size())},
               {"providers", static_cast<std::int64_t>(result.ProviderCounts.size())},
               {"duration_ms", result.ScanDurationMs}});

  // An output path wins over --format: the file is always JSON and nothing but the confirmation
  // line goes to `out`.
  if (!outputPath.empty()) return outputQuickResults(result, outputPath, out);
  if (json) {
    out << quickResultJSON(result) << "\n" << std::flush;
  } else {
    outputQuickResultsHuman(result, out);
  }
  // The stream's state after all writes decides the result, so a failed write anywhere above shows
  // up here.
  if (!out) return base::Error::New("failed to write quick scan results");
  return {};
}

std::string quickResultJSON(const QuickScanResult& result) {
  // ordered_json keeps keys in insertion order, so the output follows this code's order;
  // basic_info keys come out sorted because BasicInfo is a std::map.
  nlohmann::ordered_json resources = nlohmann::ordered_json::array();
  for (const auto& r : result.Resources) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.BasicInfo) info[k] = v;
    resources.push_back(nlohmann::ordered_json{
        {"type", r.Type}, {"name", r.Name}, {"provider", r.Provider}, {"basic_info", info}});
  }
  auto counts = [](const std::map<std::string, std::int64_t>& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  nlohmann::ordered_json j;
  j["resources"] = std::move(resources);
  j["resource_counts"] = counts(result.ResourceCounts);
  j["provider_counts"] = counts(result.ProviderCounts);
  j["total_resources"] = result.TotalResources;
  j["state_file_size"] = result.StateFileSize;
  // Formatted even when --include-state was not given or no file was found, in which case
  // LastModified keeps its default value.
  j["last_modified"] = base::FormatRFC3339Nano(result.LastModified);
  j["scanned_at"] = base::FormatRFC3339Nano(result.ScannedAt);
  j["scan_duration_ms"] = result.ScanDurationMs;
  return base::WriteJSON(j, 2);
}

base::Error outputQuickResults(const QuickScanResult& result, const std::string& path,
                               std::ostream& out) {
  if (auto err = writeScanResultFile(path, quickResultJSON(result))) {
    return base::Error::Wrap(err, "failed to write quick scan results");
  }
  out << fmt::format("Quick scan results written to {}\n", path) << std::flush;
  return {};
}

void outputQuickResultsHuman(const QuickScanResult& result, std::ostream& out) {
  std::string rule;
  // Fifty-one heavy horizontal box characters; each is three bytes in UTF-8, so the rule is built
  // by repetition instead of std::string(n, ch).
  for (int i = 0; i < 51; ++i) rule += "\u2501";
  out << "🚀 Quick Resource Discovery\n" << rule << "\n\n";
  out << "📊 Summary:\n";
  out << fmt::format("   Total Resources: {}\n", result.TotalResources);
  out << fmt::format("   Scan Duration:   {}ms\n", result.ScanDurationMs);
  out << fmt::format("   Scanned At:      {}\n", LocalTimeText(result.ScannedAt));
  // Skipped when --include-state was not given, no state file was found or the file is empty; 2048
  // bytes prints as "2.00 KB".
  if (result.StateFileSize > 0) {
    out << fmt::format("   State File Size: {:.2f} KB\n",
                       static_cast<double>(result.StateFileSize) / 1024.0);
    out << fmt::format("   State Modified:  {}\n", LocalTimeText(result.LastModified));
  }
  // U+FE0F asks for the emoji presentation of the preceding building symbol.
  out << "\n🏗\uFE0F  Resource Types:\n";
  for (const auto& [type, count] : result.ResourceCounts) {
    // Padding to 25 lines the counts up in one column; a longer type name pushes its own count to
    // the right.
    out << fmt::format("   {} {}\n", PadRight(type, 25), count);
  }
  out << "\n🔌 Providers:\n";
  for (const auto& [provider, count] : result.ProviderCounts) {
    out << fmt::format("   {} {} resources\n", PadRight(provider, 25), count);
  }
  out << fmt::format("\n💡 This lightweight scan completed in {}ms with no live connections.\n",
                     result.ScanDurationMs);
  out << "   Use 'quodra scan pii/costs/lineage' for detailed analysis.\n" << std::flush;
}

}  // namespace quodra::cli::commands
