/*
 * Turns the stored state into a destroy plan, prints that plan as a dry-run report, and carries it
 * out through DestroyActions. GenerateDestroyPlan selects resources with FilterTargetResources. It
 * orders them for removal, gives each one a DestroyStep with the drop DropOf derives, cuts the
 * steps into batches and grades the risk. The report, the approval prompt and the batch walk all
 * step through plan.Steps with one counter while they iterate the batches, so the batches must
 * list the steps in the same order. ExecuteDestroy runs validation, Prepare, approval, backups,
 * the walk, and then Finish.
 */
#include "plan/destroy.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/duration.h"
#include "base/strings.h"
#include "plan/ddl.h"
#include "plan/plan_json.h"
#include "plan/recorded_objects.h"
#include "state/errors.h"

namespace quodra::plan {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// ANSI escape sequences. Every coloured fragment is followed by kReset so the colour does not leak
// into later output.
constexpr char kReset[] = "\033[0m";
constexpr char kRed[] = "\033[31m";
constexpr char kGreen[] = "\033[32m";
constexpr char kYellow[] = "\033[33m";
constexpr char kCyan[] = "\033[36m";
constexpr char kWhite[] = "\033[37m";
constexpr char kRedBackground[] = "\033[41m";

// Compared exactly, case and spaces included, with the answer at CRITICAL risk. The prompt in
// RequestUserApproval spells the phrase out literally, so the two must change together.
constexpr char kCriticalPhrase[] = "DELETE ALL RESOURCES";
constexpr char kStateOnly[] = " (state only)";

// The "type.name" address that target and exclude patterns are matched against, and that batches
// and reports list.
std::string Address(const state::ResourceState& r) { return r.Type + "." + r.Name; }

// The address as the prompt and the report list it.
std::string Listed(const DestroyStep& step) {
  // For example, a step with no Drop at "aws_bucket.logs" is listed as "aws_bucket.logs (state
  // only)".
  return step.Drop ? step.Address : step.Address + kStateOnly;
}

// Removal order of a resource type: indexes, materialized views, views,
// tables, then anything else.
int KindRank(std::string_view type) {
  // "_materialized_view" is tested before "_view" because it also ends in "_view":
  // "postgres_materialized_view" ranks 1, not 2.
  auto endsWith = [&](std::string_view suffix) {
    return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
  };
  if (endsWith("_index")) return 0;
  if (endsWith("_materialized_view")) return 1;
  if (endsWith("_view")) return 2;
  if (endsWith("_table")) return 3;
  return 4;
}

// How a recorded object of `r` is dropped; nullopt for a resource this tool
// did not record as a table, view or index.
base::Result<std::optional<ObjectDrop>> DropOf(const state::ResourceState& r) {
  // Only these three types can carry a drop; any other type, or an unrecorded resource, gets an
  // empty optional, which means the resource is removed from state only.
  const bool table = r.Type == kTableResourceType;
  const bool view = r.Type == kViewResourceType;
  const bool index = r.Type == kIndexResourceType;
  if ((!table && !view && !index) || !IsRecorded(r)) return std::optional<ObjectDrop>();
  // Only the first instance is read, and its attributes must be present, so a recorded object
  // without them fails the whole plan.
  if (r.Instances.empty() || !r.Instances.front().Attributes) {
    return base::Error::Format("failed to read recorded {}: it has no attributes", Address(r));
  }
  const base::Value attributes(*r.Instances.front().Attributes);
  ObjectDrop drop;
  drop.Name = r.Name;
  base::Error err;
  if (table) {
    TableState record;
    err = FromValue(attributes, record);
    drop.Kind = kResourceTable;
    drop.Schema = record.Schema;
    drop.Statement = DropTableSQL(drop.Schema, drop.Name, /*ifExists=*/true);
  } else if (view) {
    ViewState record;
    err = FromValue(attributes, record);
    drop.Kind = kResourceView;
    drop.Schema = record.Schema;
    drop.Statement = DropViewSQL(drop.Schema, drop.Name, /*ifExists=*/true);
  } else {
    IndexState record;
    err = FromValue(attributes, record);
    // The decoded name is replaced with the resource name, so the DROP INDEX statement always uses
    // the name the resource is stored under.
    record.Name = r.Name;
    drop.Kind = kResourceIndex;
    drop.Schema = record.Schema;
    drop.Statement = DropIndexSQL(record);
  }
  // The decode error is checked only after the statement has been built; a partly filled drop is
  // discarded with the error.
  if (err) return base::Error::Wrapf(err, "failed to read recorded {}", Address(r));
  return std::optional<ObjectDrop>(std::move(drop));
}

// An empty pattern list matches nothing, so empty Excludes removes nothing.
bool MatchesAny(const std::vector<std::string>& patterns, std::string_view address) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return matchPattern(p, address); });
}

// Returns pointers into stored.Resources, which stay valid only while the stored state they point
// into is alive. Example: targets ["postgres_table.*"] with excludes ["*.audit"] keeps
// postgres_table.users and drops postgres_table.audit.
std::vector<const state::ResourceState*> FilterTargetResources(
    const state::State& stored, const EnhancedDestroyOptions& options, log::RunLogger& logger) {
  std::vector<const state::ResourceState*> selected;
  const auto total = static_cast<std::int64_t>(stored.Resources.size());
  if (options.Targets.empty() && options.Excludes.empty()) {
    for (const auto& r : stored.Resources) selected.push_back(&r);
    logger.Debug("No target filters specified, targeting all resources", {{"count", total}});
    return selected;
  }
  for (const auto& r : stored.Resources) {
    const std::string address = Address(r);
    // Empty Targets lets every address through to the exclude check.
    if (!options.Targets.empty() && !MatchesAny(options.Targets, address)) continue;
    // Excludes apply after the targets.
    if (MatchesAny(options.Excludes, address)) continue;
    selected.push_back(&r);
  }
  auto list = [](const std::vector<std::string>& v) {
    base::Value::List l;
    for (const auto& s : v) l.emplace_back(s);
    return base::Value(std::move(l));
  };
  logger.Info("🎯 Filtered target resources",
              {{"total", total},
               {"targeted", static_cast<std::int64_t>(selected.size())},
               {"targets", list(options.Targets)},
               {"excludes", list(options.Excludes)}});
  return selected;
}

// Case-insensitive substring test, so any name containing one of the words counts. For example,
// "domain_users" contains "main" and is critical.
bool IsCriticalResource(const state::ResourceState& r) {
  const std::string name = base::ToLowerASCII(r.Name);
  for (const char* word : {"production", "prod", "critical", "main", "primary"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

// Exact type names only; the type of every selected resource is tested.
bool LosesData(std::string_view type) {
  return type == "postgres_table" || type == "mysql_table" || type == "sqlite_table" ||
         type == "mongodb_collection";
}

// Precedence: any critical name gives CRITICAL, otherwise a data-losing type gives HIGH, otherwise
// more than 50 resources gives MEDIUM. If none applies, OverallRisk keeps its default. For
// example, 51 plainly named views give MEDIUM, and 50 keep the default.
DestroyRiskAnalysis PerformRiskAnalysis(const std::vector<const state::ResourceState*>& selected,
                                        log::RunLogger& logger) {
  logger.Info("🔍 Performing comprehensive risk analysis");
  DestroyRiskAnalysis risk;
  risk.RecoveryComplexity = "SIMPLE";
  for (const auto* r : selected) {
    if (LosesData(r->Type)) risk.HasDataLoss = true;
    if (IsCriticalResource(*r)) risk.CriticalResources.push_back(Address(*r));
  }
  if (!risk.CriticalResources.empty()) {
    risk.OverallRisk = kRiskCritical;
  } else if (risk.HasDataLoss) {
    risk.OverallRisk = kRiskHigh;
  } else if (selected.size() > 50) {
    risk.OverallRisk = kRiskMedium;
  }
  logger.Info("Risk analysis completed",
              {{"overall_risk", risk.OverallRisk},
               {"has_data_loss", risk.HasDataLoss},
               {"critical_resources", static_cast<std::int64_t>(risk.CriticalResources.size())}});
  return risk;
}

// Each warning here leaves its Resource field empty.
std::vector<SafetyWarning> GenerateSafetyWarnings(const DestroyRiskAnalysis& risk,
                                                  const std::vector<std::string>& protectedOnes) {
  std::vector<SafetyWarning> warnings;
  if (risk.HasDataLoss) {
    warnings.push_back({"CRITICAL", "This operation will permanently delete data", "",
                        "Consider creating backups before proceeding"});
  }
  if (!risk.CriticalResources.empty()) {
    warnings.push_back({"ERROR",
                        fmt::format("Found {} critical resources that will be destroyed",
                                    risk.CriticalResources.size()),
                        "", "Review critical resources carefully before proceeding"});
  }
  if (!protectedOnes.empty()) {
    warnings.push_back({"WARN", fmt::format("Found {} protected resources", protectedOnes.size()),
                        "", "Use --ignore-protection to override protection"});
  }
  return warnings;
}

// The text before the first underscore: "postgres_table" gives "postgres". A type without an
// underscore is returned whole, because find yields npos.
std::string ProviderPrefix(const std::string& type) { return type.substr(0, type.find('_')); }

// An unknown risk gets no colour, and ColoredRisk then prints it unchanged.
std::string RiskColor(const std::string& risk) {
  if (risk == kRiskLow) return kGreen;
  if (risk == kRiskMedium) return kYellow;
  if (risk == kRiskHigh) return kRed;
  if (risk == kRiskCritical) return kRedBackground;
  return "";
}

std::string ColoredRisk(const std::string& risk) {
  const std::string color = RiskColor(risk);
  return color.empty() ? risk : color + risk + kReset;
}

// The level is matched case-insensitively; anything else is printed in white.
std::string WarningColor(const std::string& level) {
  const std::string upper = base::ToUpperASCII(level);
  if (upper == "INFO") return kCyan;
  if (upper == "WARN") return kYellow;
  if (upper == "ERROR") return kRed;
  if (upper == "CRITICAL") return kRedBackground;
  return kWhite;
}

std::string DestroyWord() { return std::string(kRed) + "destroy" + kReset; }

}  // namespace

bool DestroyPlan::NeedsDatabase() const {
  return std::any_of(Steps.begin(), Steps.end(), [](const DestroyStep& s) { return s.Drop.has_value(); });
}

// On a mismatch after a star, the star absorbs one more address character and matching restarts
// just after it. For example, "*.users" against "pg_table.users" lets the star grow until the '.'
// lines up. Once the address is consumed, only trailing stars may remain, so an empty pattern
// matches only an empty address.
bool matchPattern(std::string_view pattern, std::string_view address) {
  // Greedy glob matching with backtracking to the last star.
  std::size_t p = 0, a = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (a < address.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = a;
    } else if (p < pattern.size() && pattern[p] == address[a]) {
      ++p;
      ++a;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      a = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Plans generated within the same second get the same ID, and so the same backup table names.
std::string generatePlanID(const base::Time& now) {
  return fmt::format("destroy-{}", now.unixSeconds);
}

// Keeps only the ASCII digits of the ID: "destroy-123" with table "users" gives
// "quodra_backup_123_users".
std::string BackupTableName(const DestroyPlan& plan, std::string_view table) {
  std::string digits;
  for (char c : plan.PlanID) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return fmt::format("quodra_backup_{}_{}", digits, table);
}

base::Result<DestroyPlan> GenerateDestroyPlan(const StoredStateSource& source,
                                              const EnhancedDestroyOptions& options,
                                              log::RunLogger& logger, const base::Clock& clock) {
  logger.Info("🎯 Generating comprehensive destroy plan with safety analysis");
  // RefreshState only adds this log line; the state read below is the one the source returns.
  if (options.RefreshState) logger.Info("🔄 Refreshing state before destroy planning");
  // A read error from the source fails the plan before any field is set.
  QUODRA_ASSIGN_OR_RETURN(const std::optional<state::State>* stored, source());
  DestroyPlan plan;
  plan.GeneratedAt = clock.NowUTC();
  plan.PlanID = generatePlanID(plan.GeneratedAt);
  if (!stored->has_value()) {
    logger.Info("No existing state found", {{"error", base::Error(state::ErrStateNotFound)}});
  }
  // No state, or a state without resources, returns a plan with an ID and time but no steps or
  // batches, at the default risk and with no recovery information.
  if (!stored->has_value() || (*stored)->Resources.empty()) {
    logger.Info("No resources found in state - nothing to destroy");
    return plan;
  }

  const std::vector<const state::ResourceState*> selected =
      FilterTargetResources(**stored, options, logger);

  logger.Info("📈 Generating reverse dependency order for safe destruction");
  logger.Warn("No dependency analyzer available, using simple reverse order");
  // Reverse the stored order, then sort stably by kind, so the reverse order holds within each
  // kind. For example, stored [table A, index B, table C] reverses to [C, B, A] and sorts to [B,
  // C, A].
  std::vector<const state::ResourceState*> order(selected.rbegin(), selected.rend());
  std::stable_sort(order.begin(), order.end(), [](const auto* x, const auto* y) {
    return KindRank(x->Type) < KindRank(y->Type);
  });
  for (const auto* r : order) {
    // One recorded object whose attributes fail to decode fails the whole plan.
    QUODRA_ASSIGN_OR_RETURN(std::optional<ObjectDrop> drop, DropOf(*r));
    plan.Steps.push_back(DestroyStep{Address(*r), r->Type, r->Name, r->Provider, std::move(drop)});
  }
  // For example, 23 steps with Parallel 10 give batches of 10, 10 and 3, estimated at one second
  // per resource: 10s, 10s and 3s, 23s in total.
  const std::size_t size = options.Parallel > 0 ? static_cast<std::size_t>(options.Parallel) : 10;
  for (std::size_t at = 0; at < plan.Steps.size(); at += size) {
    DestroyBatch batch;
    batch.BatchNumber = static_cast<std::int64_t>(plan.DestroyBatches.size()) + 1;
    // Batches take consecutive addresses from Steps, which keeps the shared step counter of the
    // report, the prompt and the walk aligned.
    for (std::size_t k = at; k < std::min(at + size, plan.Steps.size()); ++k) {
      batch.Resources.push_back(plan.Steps[k].Address);
    }
    batch.EstimatedTime = seconds(batch.Resources.size());
    plan.EstimatedDuration += batch.EstimatedTime;
    plan.DestroyBatches.push_back(std::move(batch));
  }
  logger.Debug("Generated simple reverse batches",
               {{"batches", static_cast<std::int64_t>(plan.DestroyBatches.size())}});

  plan.RiskAnalysis = PerformRiskAnalysis(selected, logger);
  // ProtectedResources is still empty at this point, so no protection warning comes from here.
  plan.SafetyWarnings = GenerateSafetyWarnings(plan.RiskAnalysis, plan.ProtectedResources);
  // Recovery information exists at every risk except LOW. BackupRequired mirrors HasDataLoss, and
  // it is the only thing that lets ExecuteDestroy make backups.
  if (plan.RiskAnalysis.OverallRisk != kRiskLow) {
    plan.RecoveryInfo = RecoveryInformation{plan.RiskAnalysis.HasDataLoss, minutes(5),
                                            {"Restore from backup", "Recreate resources"},
                                            minutes(30)};
  }
  // Counts and TargetResources follow the stored order, not the removal order.
  for (const auto* r : selected) {
    plan.TargetResources.push_back(Address(*r));
    ++plan.ResourcesByType[r->Type];
    ++plan.ResourcesByProvider[ProviderPrefix(r->Type)];
  }
  plan.TotalResources = static_cast<std::int64_t>(selected.size());
  logger.Info("✅ Successfully generated destroy plan",
              {{"total_resources", plan.TotalResources},
               {"batches", static_cast<std::int64_t>(plan.DestroyBatches.size())},
               {"risk_level", plan.RiskAnalysis.OverallRisk},
               {"estimated_duration", base::FormatDuration(plan.EstimatedDuration)}});
  return plan;
}

void ShowDryRunReport(const DestroyPlan& plan, std::ostream& out, log::RunLogger& logger) {
  logger.Info("🔍 Generating dry-run report (no actual destruction will occur)");
  const std::string rule(80, '=');
  out << "\n" << rule << "\n🗑️  DESTROY PLAN (DRY RUN)\n" << rule << "\n\n";
  out << "📊 Plan Summary:\n"
      << fmt::format("  Plan ID: {}\n", plan.PlanID)
      << fmt::format("  Generated: {}\n", base::FormatRFC3339(plan.GeneratedAt.Local()))
      << fmt::format("  Resources to destroy: {}{}{}\n", kRed, plan.TotalResources, kReset)
      << fmt::format("  Risk Level: {}\n", ColoredRisk(plan.RiskAnalysis.OverallRisk))
      << fmt::format("  Estimated Duration: {}\n\n", base::FormatDuration(plan.EstimatedDuration));
  if (!plan.ResourcesByProvider.empty()) {
    out << "📋 Resources by Provider:\n";
    for (const auto& [prefix, count] : plan.ResourcesByProvider) {
      out << fmt::format("  {}: {} resources\n", prefix, count);
    }
    out << "\n";
  }
  out << fmt::format("⚙️  Execution Plan ({} batches):\n", plan.DestroyBatches.size());
  // Runs across all batches and indexes Steps, because the batches cover Steps in order.
  std::size_t step = 0;
  for (const auto& batch : plan.DestroyBatches) {
    out << fmt::format("\n  Batch {} ({} resources, {}){}:\n", batch.BatchNumber,
                       batch.Resources.size(), base::FormatDuration(batch.EstimatedTime),
                       batch.CanParallelize ? " [parallel]" : "");
    for (std::size_t k = 0; k < batch.Resources.size(); ++k, ++step) {
      out << fmt::format("    - {} {}\n", DestroyWord(), Listed(plan.Steps[step]));
    }
  }
  if (!plan.SafetyWarnings.empty()) {
    out << "\n⚠️  Safety Warnings:\n";
    for (const auto& w : plan.SafetyWarnings) {
      out << fmt::format("  {}{}{}: {}\n", WarningColor(w.Level), w.Level, kReset, w.Message);
      if (!w.Action.empty()) out << fmt::format("    Action: {}\n", w.Action);
    }
  }
  if (plan.RecoveryInfo) {
    const RecoveryInformation& r = *plan.RecoveryInfo;
    // fmt prints the bool as "true" or "false".
    out << "\n🔄 Recovery Information:\n" << fmt::format("  Backup Required: {}\n", r.BackupRequired);
    if (r.BackupRequired) {
      out << fmt::format("  Backup Estimate: {}\n", base::FormatDuration(r.BackupEstimate));
    }
    out << fmt::format("  Recovery Duration: {}\n", base::FormatDuration(r.RecoveryDuration));
  }
  if (!plan.ProtectedResources.empty()) {
    out << "\n🛡️  Protected Resources (would be skipped):\n";
    for (const auto& a : plan.ProtectedResources) out << fmt::format("  - {}\n", a);
  }
  out << "\n" << rule << "\n"
      << kYellow << "ℹ️  This was a dry-run. No resources were actually destroyed." << kReset << "\n"
      << "   To execute this plan, run: quodra destroy --auto-approve\n"
      << rule << "\n\n"
      << std::flush;
}

// For example, current 7, total 20 and width 30 give 7/20·30 = 10.5, truncated to 10 full blocks.
// The clamp covers current above total or below zero. Each block is a multi-byte UTF-8 character,
// so the string's byte length is larger than width.
std::string generateProgressBar(std::int64_t current, std::int64_t total, int width) {
  int full = width;
  if (total != 0) {
    full = static_cast<int>(static_cast<double>(current) / static_cast<double>(total) * width);
  }
  full = std::clamp(full, 0, width);
  std::string bar;
  for (int i = 0; i < width; ++i) bar += i < full ? "█" : "░";
  return bar;
}

namespace {

// Only CRITICAL risk without Force and protected resources without IgnoreProtection fail the run;
// a stale plan only logs a warning.
base::Error PreExecutionValidation(const DestroyPlan& plan, const EnhancedDestroyOptions& options,
                                   log::RunLogger& logger, const base::Clock& clock) {
  logger.Info("🔍 Performing pre-execution validation");
  if (plan.RiskAnalysis.OverallRisk == kRiskCritical && !options.Force) {
    return base::Error::New("critical risk detected, use --force to override");
  }
  if (!plan.ProtectedResources.empty() && !options.IgnoreProtection) {
    return base::Error::Format("{} protected resources found, use --ignore-protection to override",
                               plan.ProtectedResources.size());
  }
  // Age in nanoseconds since the plan was generated, taken from the same clock.
  const auto age = clock.NowUTC().UnixNanos() - plan.GeneratedAt.UnixNanos();
  if (std::chrono::nanoseconds(age) > minutes(10)) {
    logger.Warn("Destroy plan is older than 10 minutes, consider regenerating");
  }
  // An empty Error means the validation passed.
  return {};
}

// The first run of non-blank characters of the answer, lower-cased, is
// "yes"; no answer refuses.
bool AnsweredYes(const std::optional<std::string>& answer) {
  // For example, "  YES please" gives "yes" and is accepted, while "yesterday" and a blank line
  // are refused.
  if (!answer) return false;
  const auto begin = answer->find_first_not_of(" \t\r\v\f");
  if (begin == std::string::npos) return false;
  // When no blank follows the word, end is npos and substr runs to the end of the answer.
  const auto end = answer->find_first_of(" \t\r\v\f", begin);
  return base::ToLowerASCII(answer->substr(begin, end - begin)) == "yes";
}

// Returns false on a refusal or an unreadable answer; ExecuteDestroy treats that as a successful
// run that changes nothing.
bool RequestUserApproval(const DestroyPlan& plan, DestroyActions& actions, std::ostream& out,
                         log::RunLogger& logger) {
  logger.Info("📋 Requesting user approval for destroy operation");
  out << fmt::format("\nQuodra will destroy the following {} resources:\n\n", plan.TotalResources);
  std::size_t step = 0;
  for (const auto& batch : plan.DestroyBatches) {
    out << fmt::format("Batch {} ({} resources):\n", batch.BatchNumber, batch.Resources.size());
    for (std::size_t k = 0; k < batch.Resources.size(); ++k, ++step) {
      out << fmt::format("  -  {} {}\n", DestroyWord(), Listed(plan.Steps[step]));
    }
    out << "\n";
  }
  out << fmt::format("Risk Level: {}\n", ColoredRisk(plan.RiskAnalysis.OverallRisk));
  if (plan.RiskAnalysis.HasDataLoss) {
    out << kRed << "⚠️  WARNING: This operation will permanently delete data!" << kReset << "\n";
  }
  const std::string& risk = plan.RiskAnalysis.OverallRisk;
  if (risk == kRiskCritical) {
    out << "\n" << kRed << "🚨 CRITICAL RISK OPERATION" << kReset << "\n"
        << fmt::format("This will permanently destroy {} resources including critical systems.\n",
                       plan.TotalResources)
        << "\nType 'DELETE ALL RESOURCES' to confirm: " << std::flush;
    auto answer = actions.ReadAnswer();
    // Only a trailing carriage return is removed, so surrounding spaces or a different case make
    // the phrase fail.
    if (answer && !answer->empty() && answer->back() == '\r') answer->pop_back();
    if (answer && *answer == kCriticalPhrase) return true;
    out << "Confirmation failed. Destroy cancelled.\n" << std::flush;
    return false;
  }
  if (risk == kRiskHigh) {
    out << "\n" << kYellow << "⚠️  HIGH RISK OPERATION" << kReset << "\n"
        << "This operation may result in data loss or service disruption.\n"
        << "\nType 'yes' to confirm: " << std::flush;
  } else {
    out << "\nDo you want to perform these actions?\nOnly 'yes' will be accepted to approve.\n\n"
           "Enter a value: "
        << std::flush;
  }
  // At HIGH risk and below, the same "yes" rule applies; only the prompt text differs.
  if (AnsweredYes(actions.ReadAnswer())) return true;
  out << "Destroy cancelled.\n" << std::flush;
  return false;
}

// Reads plan.RecoveryInfo without checking it; ExecuteDestroy calls this only when that
// information is present. It runs before any drop, so a failed copy stops the run with nothing
// dropped.
base::Error CreatePreDestroyBackups(const DestroyPlan& plan, DestroyActions& actions,
                                    std::ostream& out, log::RunLogger& logger) {
  const std::string estimate = base::FormatDuration(plan.RecoveryInfo->BackupEstimate);
  logger.Info("💾 Creating backups before destruction", {{"estimated_time", estimate}});
  out << fmt::format("\n💾 Creating backups (estimated {})...\n", estimate) << std::flush;
  for (const auto& step : plan.Steps) {
    // Only steps that drop a table are copied; views, indexes and state-only steps are skipped.
    if (!step.Drop || step.Drop->Kind != kResourceTable) continue;
    const std::string backup = BackupTableName(plan, step.Drop->Name);
    if (auto err = actions.BackupTable(step, backup)) {
      return base::Error::Wrapf(err, "failed to back up {}", step.Address);
    }
    out << fmt::format("  💾 {} copied to {}\n", QualifiedName(step.Drop->Schema, step.Drop->Name),
                       QualifiedName(step.Drop->Schema, backup))
        << std::flush;
  }
  out << "✅ Backups created successfully\n\n" << std::flush;
  return {};
}

base::Error ExecuteDestroyBatches(const DestroyPlan& plan, const EnhancedDestroyOptions& options,
                                  DestroyActions& actions, std::ostream& out,
                                  log::RunLogger& logger) {
  const std::size_t batches = plan.DestroyBatches.size();
  logger.Info("⚙️  Executing destroy batches", {{"total_batches", static_cast<std::int64_t>(batches)}});
  out << fmt::format("\n🗑️  Destroying {} resources in {} batches...\n\n", plan.TotalResources,
                     batches);
  std::int64_t attempted = 0, removed = 0, failed = 0;
  for (const auto& batch : plan.DestroyBatches) {
    logger.Info("Processing destroy batch",
                {{"batch_number", batch.BatchNumber},
                 {"resources", static_cast<std::int64_t>(batch.Resources.size())}});
    out << fmt::format("Batch {}/{}: ", batch.BatchNumber, batches);
    for (std::size_t k = 0; k < batch.Resources.size(); ++k) {
      // attempted doubles as the index into Steps, because the batches list the steps
      // consecutively and in order.
      const std::size_t index = static_cast<std::size_t>(attempted);
      const DestroyStep& step = plan.Steps[index];
      ++attempted;
      const double percent = plan.TotalResources == 0
                                 ? 100.0
                                 : static_cast<double>(attempted) /
                                       static_cast<double>(plan.TotalResources) * 100;
      // The carriage return rewrites the same terminal line for every resource, so the progress
      // bar updates in place.
      out << fmt::format("\rBatch {}/{}: [{}] {:.1f}% - Destroying {}", batch.BatchNumber, batches,
                         generateProgressBar(attempted, plan.TotalResources, 30), percent,
                         step.Address)
          << std::flush;
      // Without Force, the first failure ends the walk at once; the caller still calls Finish.
      // With Force, the failure is counted and the walk goes on.
      if (auto err = actions.DestroyResource(index, step)) {
        logger.Error("Failed to destroy resource", {{"resource", step.Address}, {"error", err}});
        if (!options.Force) {
          out << "\n" << std::flush;
          return base::Error::Wrapf(err, "destroy failed for {}", step.Address);
        }
        ++failed;
      } else {
        ++removed;
      }
    }
    // Overwrites the progress line with the batch's completion line.
    out << fmt::format("\rBatch {}/{}: ✅ Completed ({} resources)\n", batch.BatchNumber, batches,
                       batch.Resources.size());
  }
  const std::string rule(50, '=');
  out << "\n" << rule << "\n🎉 Destroy completed!\n"
      << fmt::format("   Total resources: {}\n", plan.TotalResources)
      << fmt::format("   Successfully destroyed: {}\n", removed);
  if (failed > 0) out << fmt::format("   Failed: {}\n", failed);
  out << rule << "\n\n" << std::flush;
  // With Force, all failures become one error, reported after the summary has been printed.
  if (failed > 0) return base::Error::Format("{} resources failed to destroy", failed);
  return {};
}

}  // namespace

// The order matters. Validation and Prepare come first so that nothing is asked or changed when
// they fail, and backups come after approval but before any drop.
base::Error ExecuteDestroy(const DestroyPlan& plan, const EnhancedDestroyOptions& options,
                           DestroyActions& actions, std::ostream& out, log::RunLogger& logger,
                           const base::Clock& clock) {
  logger.Info("🚀 Starting destroy execution with comprehensive safety checks");
  if (auto err = PreExecutionValidation(plan, options, logger, clock)) {
    return base::Error::Wrap(err, "pre-execution validation failed");
  }
  // Prepare runs before the prompt, so a database that cannot be connected ends the run without
  // asking the user.
  QUODRA_RETURN_IF_ERROR(actions.Prepare(plan));
  if (!options.AutoApprove && !RequestUserApproval(plan, actions, out, logger)) {
    logger.Info("Destroy operation cancelled by user");
    return {};
  }
  // Backups need all three: recovery information, a plan that loses data, and BackupFirst.
  if (plan.RecoveryInfo && plan.RecoveryInfo->BackupRequired && options.BackupFirst) {
    if (auto err = CreatePreDestroyBackups(plan, actions, out, logger)) {
      return base::Error::Wrap(err, "failed to create backups");
    }
  }
  // Finish always runs after the walk, even when the walk failed, so removals done so far reach
  // the stored state.
  base::Error walked = ExecuteDestroyBatches(plan, options, actions, out, logger);
  base::Error finished = actions.Finish();
  if (finished) {
    // A walk error takes precedence; a Finish error is returned only when the walk succeeded, and
    // is otherwise only logged.
    if (!walked) return finished;
    logger.Error("Failed to save state", {{"error", finished}});
  }
  return walked;
}

}  // namespace quodra::plan
