/*
 * Grades a planned change in place: AnalyzeChange picks a branch by resource type, and for tables,
 * columns, constraints and indexes also by change type, then writes risk, category and estimated
 * duration through a Grader, adding warnings and requirement flags as it goes. A column update is
 * first parsed as planner-written modification text (ParseColumnAction) and graded clause by
 * clause. Text that does not parse is graded by the upper-cased words it contains. After grading,
 * a table DELETE collects the views and tables in the current database state that refer to the
 * dropped table. Nothing is cleared first, so warnings and dependencies pile up over repeated
 * calls.
 */
#include "plan/change_analyzer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "base/strings.h"
#include "plan/column_action.h"
#include "plan/type_narrowing.h"

namespace quodra::plan {

namespace {

using namespace std::chrono_literals;

// Matched as substrings of the upper-cased "OLD TO NEW" text or of the whole action. Widening is
// tested first, so a text holding phrases of both kinds grades LOW. For example, "VARCHAR(50) TO
// VARCHAR(100)" gives LOW, 5s.
constexpr std::array<std::string_view, 4> kWidening = {
    "VARCHAR(50) TO VARCHAR(100)", "VARCHAR(100) TO VARCHAR(255)", "INT TO BIGINT",
    "DECIMAL(10,2) TO DECIMAL(15,2)"};
// Consulted only when no widening phrase matched; a hit gives CRITICAL, 30s, plus the truncation
// warning.
constexpr std::array<std::string_view, 4> kNarrowing = {
    "VARCHAR(255) TO VARCHAR(100)", "VARCHAR(100) TO VARCHAR(50)", "BIGINT TO INT",
    "DECIMAL(15,2) TO DECIMAL(10,2)"};

// Shared by AddNotNull and by a type change that also sets NOT NULL, so both paths emit the same
// text.
constexpr char kNotNullWarning[] = "Adding NOT NULL constraint may fail if NULL values exist";

// A plain case-sensitive substring test. Callers pass upper-cased text, so a word is found
// anywhere, including inside a longer word or identifier.
bool Has(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

template <std::size_t N>
bool HasAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return Has(text, p); });
}

// Writes one row of the grading table into the change.
struct Grader {
  // Held by reference: the grader writes straight into the caller's change, which must outlive it.
  Change& change;

  // Overwrites all three fields, so the last Set of a grading wins.
  void Set(const char* risk, const char* category, Duration duration) {
    change.Risk = risk;
    change.Category = category;
    change.EstimatedDuration = duration;
  }
  // Appends without checking for duplicates.
  void Warn(std::string text) { change.Validation.Warnings.push_back(std::move(text)); }
  void DataCheck() { change.Validation.RequiresDataCheck = true; }
  void Backup() { change.Validation.RequiresBackup = true; }
  void IndexRebuild() { change.Validation.RequiresIndexRebuild = true; }

  // A type change, graded by the phrase found in `conversion` ("OLD TO NEW"
  // or the whole action), then, when the two types are known, by whether
  // the new one holds less than the old.
  void TypeChange(std::string_view conversion, std::string_view oldType = {},
                  std::string_view newType = {}) {
    // The order of these tests decides the grade. The narrowing test also asks
    // IsDataTypeNarrowing, which gets empty types when grading free text. Anything else is a
    // generic conversion: HIGH, 15s, with data check and index rebuild.
    if (HasAny(conversion, kWidening)) {
      Set(kRiskLow, kCategoryMigrationRequired, 5s);
    } else if (HasAny(conversion, kNarrowing) || IsDataTypeNarrowing(oldType, newType)) {
      Set(kRiskCritical, kCategoryMigrationRequired, 30s);
      Warn("Data type narrowing may result in data truncation");
    } else {
      Set(kRiskHigh, kCategoryMigrationRequired, 15s);
      DataCheck();
      IndexRebuild();
      Warn("Data type conversion may fail or lose precision");
    }
  }

  void AddNotNull() {
    Set(kRiskHigh, kCategoryMigrationRequired, 10s);
    DataCheck();
    Warn(kNotNullWarning);
  }
};

// A column modification written by the planner: each clause is graded for
// what it does; adding NOT NULL to a type change raises it to at least HIGH.
void GradePlannedModification(Grader& g, const ColumnModification& m) {
  using N = ColumnModification::Nullability;
  if (m.TypeChanged) {
    // Only the phrase text is upper-cased; IsDataTypeNarrowing receives the types as the planner
    // wrote them.
    g.TypeChange(base::ToUpperASCII(m.OldType + " TO " + m.NewType), m.OldType, m.NewType);
    if (m.NullChange == N::SetNotNull) {
      // The risk is raised only when it is below HIGH, so a CRITICAL narrowing stays CRITICAL. The
      // duration becomes at least 10s: a widening's 5s becomes 10s, a narrowing's 30s stays.
      if (RiskRank(g.change.Risk) < RiskRank(kRiskHigh)) {
        g.change.Risk = kRiskHigh;
      }
      g.change.EstimatedDuration = std::max<Duration>(g.change.EstimatedDuration, 10s);
      g.DataCheck();
      g.Warn(kNotNullWarning);
    }
  } else if (m.NullChange == N::SetNotNull) {
    g.AddNotNull();
  } else {
    // Dropping NOT NULL or changing the default leaves existing rows alone.
    g.Set(kRiskLow, kCategoryMigrationRequired, 2s);
  }
}

void AnalyzeColumnModification(Grader& g, std::string_view upper) {
  // The original action is parsed, not the upper-cased copy, because the parser matches the column
  // name exactly as written.
  if (auto m = ParseColumnAction(g.change.Action, g.change.Resource.Name)) {
    GradePlannedModification(g, *m);
    return;
  }
  // Any other text: graded by the words it holds.
  if (!Has(upper, "TYPE")) {
    if (!Has(upper, "NOT NULL")) {
      g.Set(kRiskHigh, kCategoryMigrationRequired, 30s);
      g.DataCheck();
      g.IndexRebuild();
    } else {
      g.AddNotNull();
    }
    return;
  }
  g.TypeChange(upper);
}

void AnalyzeColumnChange(Grader& g, std::string_view upper) {
  const auto& type = g.change.Type;
  if (type == kChangeCreate) {
    // For example, "ADD COLUMN x INT NOT NULL" gives HIGH with a warning, while the same with
    // "DEFAULT 0" gives LOW, 2s.
    if (Has(upper, "NOT NULL") && !Has(upper, "DEFAULT")) {
      g.Set(kRiskHigh, kCategoryMigrationRequired, 2s);
      g.Warn("Adding NOT NULL column without DEFAULT may fail on existing data");
    } else {
      g.Set(kRiskLow, kCategoryMigrationRequired, 2s);
    }
  } else if (type == kChangeDelete) {
    g.Set(kRiskCritical, kCategoryMigrationRequired, 3s);
    g.DataCheck();
    g.Backup();
    g.Warn("Dropping column will result in permanent data loss");
  } else if (type == kChangeRename) {
    g.Set(kRiskHigh, kCategoryMigrationRequired, 2s);
    g.Warn("Renaming column may break existing application code");
  } else if (type == kChangeUpdate) {
    AnalyzeColumnModification(g, upper);
  } else {
    // Any change type other than create, delete, rename or update gets MEDIUM, 3s.
    g.Set(kRiskMedium, kCategoryMigrationRequired, 3s);
  }
}

void AnalyzeTableChange(Grader& g) {
  const auto& type = g.change.Type;
  if (type == kChangeCreate) {
    g.Set(kRiskLow, kCategoryMigrationRequired, 1s);
  } else if (type == kChangeDelete) {
    g.Set(kRiskCritical, kCategoryMigrationRequired, 5s);
    g.DataCheck();
    g.Backup();
    g.Warn("Dropping table will result in permanent data loss");
  } else if (type == kChangeRename) {
    g.Set(kRiskHigh, kCategoryMigrationRequired, 2s);
    g.Warn("Renaming table may break existing application code");
  } else {
    g.Set(kRiskMedium, kCategoryMigrationRequired, 3s);
  }
}

void AnalyzeConstraintChange(Grader& g, std::string_view upper) {
  const auto& type = g.change.Type;
  // FOREIGN KEY is tested before CHECK; a create naming neither falls through to MEDIUM, 3s.
  if (type == kChangeCreate && Has(upper, "FOREIGN KEY")) {
    g.Set(kRiskHigh, kCategoryMigrationRequired, 10s);
    g.Warn("Adding foreign key constraint may fail if referential integrity is violated");
  } else if (type == kChangeCreate && Has(upper, "CHECK")) {
    g.Set(kRiskHigh, kCategoryMigrationRequired, 5s);
    g.Warn("Adding check constraint may fail if existing data violates the constraint");
  } else if (type == kChangeDelete) {
    g.Set(kRiskMedium, kCategoryMigrationRequired, 2s);
    g.Warn("Dropping constraint removes data validation");
  } else {
    g.Set(kRiskMedium, kCategoryMigrationRequired, 3s);
  }
}

// Objects of `current` that depend on the table a DELETE drops: views whose
// query mentions its name, and tables with a foreign key to it (once per key).
void CheckDependencies(Change& change, const DatabaseState* current) {
  // Only a table DELETE with a known current state collects dependencies.
  if (current == nullptr || change.Type != kChangeDelete ||
      change.Resource.Type != kResourceTable) {
    return;
  }
  const std::string& table = change.Resource.Name;
  for (const auto& [name, view] : current->Views) {
    // Any occurrence of the table name in the view's query text counts, compared case-sensitively.
    if (Has(view.Definition, table)) change.Dependencies.push_back(name);
  }
  for (const auto& [name, other] : current->Tables) {
    // The dropped table's own keys that point at itself are not listed.
    if (name == table) continue;
    for (const auto& [constraintName, c] : other.Constraints) {
      // Either reference field naming the table counts. A table with two such keys is listed
      // twice.
      if (c.Type == "FOREIGN KEY" && (c.RefTable == table || c.ReferencedTable == table)) {
        change.Dependencies.push_back(name);
      }
    }
  }
}

}  // namespace

base::Error ChangeAnalyzer::AnalyzeChange(Change& change,
                                          const DatabaseState* current) const {
  Grader g{change};
  // Upper-cased once for word matching. change.Action itself stays unchanged for
  // ParseColumnAction.
  const std::string upper = base::ToUpperASCII(change.Action);
  const auto& resource = change.Resource.Type;
  const bool isDelete = change.Type == kChangeDelete;
  if (resource == kResourceTable) {
    AnalyzeTableChange(g);
  } else if (resource == kResourceColumn) {
    AnalyzeColumnChange(g, upper);
  } else if (resource == kResourceConstraint) {
    AnalyzeConstraintChange(g, upper);
  } else if (resource == kResourceView) {
    g.Set(kRiskLow, kCategoryNonMigration, 1s);
    if (isDelete) g.Warn("Dropping view may break dependent views or applications");
  } else if (resource == kResourceIndex) {
    if (change.Type == kChangeCreate) {
      g.Set(kRiskLow, kCategoryNonMigration, 30s);
      g.Warn("Creating index may impact performance during creation");
    } else if (isDelete) {
      g.Set(kRiskMedium, kCategoryNonMigration, 5s);
      g.Warn("Dropping index may impact query performance");
    } else {
      g.Set(kRiskLow, kCategoryNonMigration, 10s);
    }
  } else if (resource == kResourceTrigger) {
    g.Set(kRiskMedium, kCategoryNonMigration, 2s);
    if (isDelete) g.Warn("Dropping trigger may affect data validation or business logic");
  } else if (resource == kResourceFunction || resource == kResourceProcedure) {
    g.Set(kRiskLow, kCategoryNonMigration, 2s);
    if (isDelete) g.Warn("Dropping procedure/function may break dependent code");
  } else {
    // Kinds without a row of their own keep their duration.
    change.Risk = kRiskMedium;
    change.Category = kCategoryMigrationRequired;
  }
  // Runs whatever the resource type; CheckDependencies filters out everything but a table DELETE
  // itself.
  CheckDependencies(change, current);
  // Always returns an empty error.
  return {};
}

}  // namespace quodra::plan
