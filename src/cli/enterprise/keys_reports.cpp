/*
 * Builds and prints the reports of the key commands. The JSON field tables map each report record
 * to its keys and feed WriteReportJSON, so they must sit in this file next to the JSON printers.
 * getKeyAuditTrail filters the key state file's audit events into a trail with counts and metrics,
 * and every report has a table printer that writes through fmt and the tab writer. The printers
 * only read their input, so a trail must be built before it is printed.
 */
#include "cli/enterprise/keys_reports.h"

#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/json.h"
#include "base/tabwriter.h"
#include "cli/enterprise/key_state_json.h"
#include "cli/enterprise/report_json.h"
#include "cli/enterprise/report_support.h"

namespace quodra::cli::enterprise {

// Always writes a key even for an empty string or false. OmitEmpty drops key_reference when it is
// empty, and the Performance map is written with whatever keys it holds.
QUODRA_JSON_FIELDS(DatabaseEncryptionSource, Always("provider_type", &T::ProviderType),
                   Always("provider_name", &T::ProviderName),
                   Always("encryption_capability", &T::EncryptionCapability),
                   Always("key_source", &T::KeySource),
                   OmitEmpty("key_reference", &T::KeyReference),
                   Always("derivation_health", &T::DerivationHealth),
                   Always("fips_compliant", &T::FIPSCompliant),
                   Always("performance", &T::Performance),
                   Always("last_health_check", &T::LastHealthCheck));

QUODRA_JSON_FIELDS(AssetDerivationSource, Always("provider_type", &T::ProviderType),
                   Always("provider_name", &T::ProviderName),
                   Always("resource_name", &T::ResourceName),
                   Always("derivation_method", &T::DerivationMethod),
                   Always("health", &T::Health), Always("performance_ms", &T::PerformanceMs),
                   Always("memory_secure", &T::MemorySecure),
                   Always("last_derivation", &T::LastDerivation));

QUODRA_JSON_FIELDS(DerivationPerformanceMetrics,
                   Always("average_latency_ms", &T::AverageLatencyMs),
                   Always("percentile_95_ms", &T::Percentile95Ms),
                   Always("operations_per_second", &T::OperationsPerSecond),
                   Always("memory_usage_mb", &T::MemoryUsageMB),
                   Always("cpu_utilization", &T::CPUUtilization));

// performance_metrics disappears when the optional is absent. derivation_sources is written
// through AssetDerivationSource's table, as an empty array when there are none.
QUODRA_JSON_FIELDS(KeyDerivationStatus, Always("asset_name", &T::AssetName),
                   Always("classification", &T::Classification),
                   Always("derivation_sources", &T::DerivationSources),
                   Always("overall_health", &T::OverallHealth),
                   Always("security_score", &T::SecurityScore),
                   OmitEmpty("performance_metrics", &T::PerformanceMetrics),
                   Always("last_tested", &T::LastTested));

QUODRA_JSON_FIELDS(KeyAuditSummary, Always("total_events", &T::TotalEvents),
                   Always("successful_ops", &T::SuccessfulOps),
                   Always("failed_ops", &T::FailedOps), Always("emergency_ops", &T::EmergencyOps),
                   Always("key_rotations", &T::KeyRotations),
                   Always("authentication_fails", &T::AuthenticationFails));

// security_score is always written, as null while the optional is absent.
QUODRA_JSON_FIELDS(SecurityMetrics, Always("average_ops_per_day", &T::AverageOpsPerDay),
                   Always("failure_rate", &T::FailureRate),
                   Always("last_rotation", &T::LastRotation),
                   Always("days_since_last_rotation", &T::DaysSinceLastRotation),
                   Always("security_score", &T::SecurityScore));

// The member Metrics is written under the key security_metrics.
QUODRA_JSON_FIELDS(KeyAuditTrail, Always("events", &T::Events), Always("summary", &T::Summary),
                   Always("security_metrics", &T::Metrics));

namespace {

// Used both to move the cutoff back and to turn a seconds difference into whole days.
constexpr std::int64_t kSecondsPerDay = 86400;

// "2006-01-02 15:04" in the time's own zone.
std::string MinuteText(const base::Time& t) {
  // Converts to calendar fields and zero-pads each one, so month 3 prints as 03 and minute 5 as
  // 05.
  const base::CivilTime c = base::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// Integer values are widened to double so one {:.0f} format serves every numeric kind; any other
// value is read as a double.
double NumberOf(const base::Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_uint()) return static_cast<double>(v.as_uint());
  return v.as_double();
}

// An error reason in a table cell: up to 30 bytes, longer ones cut to 27 and "...".
std::string ShortReason(const std::string& reason) {
  // Counts bytes: a 40-byte reason becomes its first 27 bytes plus "...", 30 in all, while a
  // reason of exactly 30 bytes is kept whole.
  return reason.size() > 30 ? reason.substr(0, 27) + "..." : reason;
}

}  // namespace

base::Result<KeyAuditTrail> getKeyAuditTrail(const KeyManager& manager, int days,
                                             const std::string& operation, bool failuresOnly,
                                             const base::Time& now) {
  KeyState state;
  {
    // The lock lives only for this block, so it is released once the state is loaded and before
    // any filtering.
    auto lock = KeyStateLock::Acquire(manager.StateFile());
    if (!lock.ok()) return lock.error();
    auto loaded = manager.loadKeyState();
    if (!loaded.ok()) return loaded.error();
    state = std::move(*loaded);
  }
  // For days = 7 the cutoff is 604800 seconds before now. The cast to int64 comes before the
  // multiplication so a large day count cannot overflow int.
  base::Time cutoff = now.UTC();
  cutoff.unixSeconds -= static_cast<std::int64_t>(days) * kSecondsPerDay;

  KeyAuditTrail trail;
  KeyAuditSummary& sum = trail.Summary;
  // Iterates by non-const reference so each selected event can be moved into the trail; the loaded
  // state is not used for events afterwards.
  for (auto& e : state.AuditTrail) {
    // Only events strictly earlier than the cutoff are dropped, so one stamped exactly at the
    // cutoff is kept.
    if (e.Timestamp < cutoff) continue;
    if (!operation.empty() && e.Operation != operation) continue;
    if (failuresOnly && e.Success) continue;
    ++sum.TotalEvents;
    // Selects which of the two counters to increment; together they always sum to TotalEvents.
    ++(e.Success ? sum.SuccessfulOps : sum.FailedOps);
    if (e.AuthLevel == "emergency") ++sum.EmergencyOps;
    // A substring match: any operation whose name contains "rotation" counts.
    if (e.Operation.find("rotation") != std::string::npos) ++sum.KeyRotations;
    // Only failed events whose operation contains "authentication" count here. A successful
    // authentication adds nothing.
    if (!e.Success && e.Operation.find("authentication") != std::string::npos) {
      ++sum.AuthenticationFails;
    }
    trail.Events.push_back(std::move(e));
  }

  SecurityMetrics& m = trail.Metrics;
  // Divides by the requested window, not by the span the events cover: 14 events with days = 7
  // give 2.0. days must be at least 1.
  m.AverageOpsPerDay = static_cast<double>(sum.TotalEvents) / days;
  // With no selected events the rate is 0 instead of 0/0.
  m.FailureRate = sum.TotalEvents == 0
                      ? 0
                      : static_cast<double>(sum.FailedOps) / static_cast<double>(sum.TotalEvents);
  // The key pair is the only key this tool rotates: its generation is the
  // last rotation.
  m.LastRotation = base::FormatRFC3339(state.KeyGeneratedAt.UTC());
  // Integer division floors, so 200000 seconds since the key was generated reads as 2 days.
  m.DaysSinceLastRotation = (now.unixSeconds - state.KeyGeneratedAt.unixSeconds) / kSecondsPerDay;
  return trail;
}

void outputKeyAuditTable(std::ostream& out, const KeyAuditTrail& trail) {
  fmt::print(out, "Key Management Audit Trail\n");
  fmt::print(out, "Total Events: {}\n", trail.Summary.TotalEvents);
  // Derived from the failure rate, so an empty trail shows 100.0%.
  fmt::print(out, "Success Rate: {:.1f}%\n", (1 - trail.Metrics.FailureRate) * 100);
  // getKeyAuditTrail never sets the score, so a trail from it prints "not computed".
  if (trail.Metrics.SecurityScore) {
    fmt::print(out, "Security Score: {:.2f}\n", *trail.Metrics.SecurityScore);
  } else {
    fmt::print(out, "Security Score: not computed\n");
  }
  fmt::print(out, "Days Since Last Rotation: {}\n", trail.Metrics.DaysSinceLastRotation);
  fmt::print(out, "\n");
  // The summary lines are printed even with no events; only the event table is skipped.
  if (trail.Events.empty()) return;
  base::TabWriter w(out, 0, 0, 2);
  w.Write("TIMESTAMP\tOPERATION\tLEVEL\tSUCCESS\tERROR\n");
  for (const auto& e : trail.Events) {
    w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", MinuteText(e.Timestamp), e.Operation, e.AuthLevel,
                        e.Success ? "PASS" : "FAIL", ShortReason(e.ErrorReason)));
  }
  w.Flush();
}

base::Error outputKeyAuditJSON(std::ostream& out, const KeyAuditTrail& trail) {
  // The JSON printers share WriteReportJSON and return its error when the stream fails.
  return WriteReportJSON(out, trail);
}

void outputDatabaseSourcesTable(std::ostream& out,
                                const std::vector<DatabaseEncryptionSource>& sources) {
  // An empty list prints a message rather than a header with no rows.
  if (sources.empty()) {
    fmt::print(out, "No database encryption sources found\n");
    return;
  }
  base::TabWriter w(out, 0, 0, 2);
  w.Write("PROVIDER\tCAPABILITY\tKEY SOURCE\tHEALTH\tFIPS\tPERFORMANCE\tLAST CHECK\n");
  for (const auto& s : sources) {
    std::string performance = "N/A";
    // Reads the "ops_per_sec" entry of the map. When it is missing or not a number the cell stays
    // "N/A"; 1234.6 prints as "1235 ops/s".
    if (auto it = s.Performance.find("ops_per_sec");
        it != s.Performance.end() && it->second.is_number()) {
      performance = fmt::format("{:.0f} ops/s", NumberOf(it->second));
    }
    std::string lastCheck = "Unknown";
    // The parse runs even on an empty string, but either an empty or an unparsable time leaves
    // "Unknown".
    if (auto t = base::ParseRFC3339(s.LastHealthCheck); !s.LastHealthCheck.empty() && t.ok()) {
      lastCheck = MinuteText(*t);
    }
    w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", s.ProviderName, s.EncryptionCapability,
                        s.KeySource, s.DerivationHealth, YesNo(s.FIPSCompliant), performance,
                        lastCheck));
  }
  w.Flush();
}

base::Error outputDatabaseSourcesJSON(std::ostream& out,
                                      const std::vector<DatabaseEncryptionSource>& sources) {
  return WriteReportJSON(out, sources);
}

void outputDerivationStatusTable(std::ostream& out,
                                 const std::vector<KeyDerivationStatus>& statuses) {
  if (statuses.empty()) {
    fmt::print(out, "No key derivation status found\n");
    return;
  }
  // Each asset is printed as a block: its header lines, its sources table if it has sources, its
  // metrics if present, then a blank line.
  for (const auto& s : statuses) {
    fmt::print(out, "Asset: {} ({})\n", s.AssetName, s.Classification);
    fmt::print(out, "Overall Health: {}\n", s.OverallHealth);
    fmt::print(out, "Security Score: {:.2f}\n", s.SecurityScore);
    fmt::print(out, "Last Tested: {}\n", s.LastTested);
    fmt::print(out, "\n");
    if (!s.DerivationSources.empty()) {
      // A new writer per asset aligns the columns within that asset's table only, not across
      // assets.
      base::TabWriter w(out, 0, 0, 2);
      w.Write("PROVIDER\tRESOURCE\tMETHOD\tHEALTH\tPERF (ms)\tMEMORY SECURE\n");
      for (const auto& d : s.DerivationSources) {
        w.Write(fmt::format("{}\t{}\t{}\t{}\t{:.1f}\t{}\n", d.ProviderName, d.ResourceName,
                            d.DerivationMethod, d.Health, d.PerformanceMs,
                            YesNo(d.MemorySecure)));
      }
      w.Flush();
    }
    // m is a reference to the optional, and the block runs only when it holds metrics.
    if (const auto& m = s.PerformanceMetrics) {
      fmt::print(out, "\n");
      fmt::print(out, "Performance Metrics:\n");
      fmt::print(out, "  Average Latency: {:.2f} ms\n", m->AverageLatencyMs);
      fmt::print(out, "  95th Percentile: {:.2f} ms\n", m->Percentile95Ms);
      fmt::print(out, "  Operations/sec: {:.1f}\n", m->OperationsPerSecond);
      fmt::print(out, "  Memory Usage: {:.1f} MB\n", m->MemoryUsageMB);
      // The fraction is scaled to a percentage: 0.253 prints as 25.3%.
      fmt::print(out, "  CPU Utilization: {:.1f}%\n", m->CPUUtilization * 100);
    }
    fmt::print(out, "\n");
  }
}

base::Error outputDerivationStatusJSON(std::ostream& out,
                                       const std::vector<KeyDerivationStatus>& statuses) {
  return WriteReportJSON(out, statuses);
}

}  // namespace quodra::cli::enterprise
