// The discovery report over the recorded sources.
#include "cli/governance/governance_discovery.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <map>
#include <optional>
#include <set>

#include "base/strings.h"
#include "cli/commands/scan_pii.h"
#include "cli/governance/governance_records.h"
#include "cli/governance/governance_reports.h"

namespace quodra::cli::governance {

namespace {

// The scan value that selects every provider; any other value keeps only the tables, findings and
// lineage edges of the provider with that exact name.
constexpr char kAll[] = "all";
// The default reason a Count carries; total() treats it as "section not asked for" and lets any
// other reason replace it.
constexpr char kNotCounted[] = "not counted";
constexpr char kNoScan[] = "No PII scan stored: run 'quodra scan pii'";

// A figure of the summary: what a section counted, or why nothing was
// counted (its section was not asked for, or its source holds nothing).
struct Count {
  // Empty when nothing was counted, in which case `missing` gives the text printed instead of a
  // number.
  std::optional<std::size_t> n;
  const char* missing = kNotCounted;

  // With n = 3 this gives "3"; with n empty it gives the reason, such as "not counted".
  std::string Text() const { return n ? std::to_string(*n) : missing; }
};

// For a section that was asked for but whose source holds nothing to count, so the summary prints
// the kNotRecorded text rather than zero.
Count recordedNothing() { return Count{std::nullopt, kNotRecorded}; }

bool providerSelected(const std::string& scan, const std::string& provider) {
  return scan == kAll || scan == provider;
}

// Reads only the first instance's attributes, and returns null when there is no instance, no
// attribute map, no such key, a non-string value or an empty string; an empty schema therefore
// counts as unplaced.
const std::string* textAttribute(const state::ResourceState& resource, const char* key) {
  if (resource.Instances.empty() || !resource.Instances.front().Attributes) return nullptr;
  const auto& attrs = *resource.Instances.front().Attributes;
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->second.is_string() || it->second.as_string().empty()) return nullptr;
  return &it->second.as_string();
}

// The length check needs at least one character before the suffix: "pg_table" passes, while
// "_table" alone does not.
bool isTable(const state::ResourceState& resource) {
  return resource.Type.size() > 6 && resource.Type.ends_with("_table");
}

// One line per ORM schema, with its models and entities counted together; for example, 2 models
// and 1 entity print "3 found". The result is counted even with no schemas, so the summary shows 0
// rather than a reason.
Count printORMs(std::ostream& out, const Discovery& found) {
  fmt::print(out, "\n🏗️ ORM MODEL DISCOVERY\n");
  std::size_t total = 0;
  for (const auto& schema : found.schemas) {
    std::vector<std::string> names;
    if (schema.Models) {
      for (const auto& m : *schema.Models) names.push_back(m.Name);
    }
    if (schema.Entities) {
      for (const auto& e : *schema.Entities) names.push_back(e.Name);
    }
    // Only "typeorm" switches the wording to "entities"; "django" is renamed, and any other ORM
    // type is printed as stored.
    const bool entities = schema.ORMType == "typeorm";
    const std::string framework = schema.ORMType == "django" ? "Django" : entities ? "TypeORM" : schema.ORMType;
    fmt::print(out, "• {} {}: {} found\n", framework, entities ? "entities" : "models", names.size());
    if (!names.empty()) fmt::print(out, "  - {} {}\n", base::Join(names, ", "), entities ? "entities" : "models");
    total += names.size();
  }
  if (found.schemas.empty()) fmt::print(out, "No ORM models found in the working directory\n");
  return Count{total};
}

// Tables are grouped per provider in a sorted map, so providers print in name order. Having no
// state gives "not recorded", while a state with no matching table still returns a counted 0.
Count printSchemas(std::ostream& out, const enterprise::ComplianceFacts& facts, const std::string& scan) {
  fmt::print(out, "\n🗄️ DATABASE SCHEMA DISCOVERY\n");
  if (!facts.state) {
    fmt::print(out, "No tables recorded: run 'quodra apply'\n");
    return recordedNothing();
  }
  struct ProviderTables {
    // `unplaced` counts the tables with no usable "schema" attribute.
    std::size_t tables = 0, columns = 0, unplaced = 0;
    std::set<std::string> schemas;
  };
  std::map<std::string, ProviderTables> byProvider;
  std::size_t total = 0;
  for (const auto& resource : facts.state->Resources) {
    if (!isTable(resource) || !providerSelected(scan, resource.Provider)) continue;
    auto& p = byProvider[resource.Provider];
    ++p.tables;
    p.columns += commands::extractColumnsFromResource(resource).size();
    if (const auto* schema = textAttribute(resource, "schema")) {
      p.schemas.insert(*schema);
    } else {
      ++p.unplaced;
    }
    ++total;
  }
  if (byProvider.empty()) fmt::print(out, "No tables recorded: run 'quodra apply'\n");
  for (const auto& [provider, p] : byProvider) {
    fmt::print(out, "{}:\n  • {} tables, {} columns\n", provider, p.tables, p.columns);
    // When no table of the provider had a schema, a single line says so, and the unplaced line is
    // skipped because it would cover every table.
    if (p.schemas.empty()) {
      fmt::print(out, "  • schemas {}\n", kNotRecorded);
      continue;
    }
    const std::vector<std::string> names(p.schemas.begin(), p.schemas.end());
    fmt::print(out, "  • {} schemas: {}\n", names.size(), base::Join(names, ", "));
    // Mixed case: with 5 tables, 3 in "public" and 2 without a schema, this prints "1 schemas:
    // public" and then the unplaced line for 2 tables.
    if (p.unplaced > 0) fmt::print(out, "  • schema {} for {} tables\n", kNotRecorded, p.unplaced);
  }
  return Count{total};
}

// The pointers refer into facts.findings and stay valid only while facts lives; each finding is
// matched by its column's provider.
std::vector<const enterprise::PIIFinding*> findingsOf(const enterprise::ComplianceFacts& facts,
                                                      const std::string& scan) {
  std::vector<const enterprise::PIIFinding*> out;
  for (const auto& f : facts.findings) {
    if (providerSelected(scan, f.column.Provider)) out.push_back(&f);
  }
  return out;
}

Count printPII(std::ostream& out, const enterprise::ComplianceFacts& facts, const std::string& scan,
               double confidence) {
  // Only findings whose provider was selected are listed; a confidence equal to the threshold is
  // kept, matching the ">=" in the heading. A confidence of 0.87 prints as "87%".
  fmt::print(out, "\n🔍 PII DETECTION (confidence >= {:.1f})\n", confidence);
  if (!facts.HasScan()) {
    fmt::print(out, "{}\n", kNoScan);
    return recordedNothing();
  }
  std::size_t listed = 0;
  for (const auto* f : findingsOf(facts, scan)) {
    if (f->column.Confidence < confidence) continue;
    fmt::print(out, "  • {}.{} ({:.0f}% confidence) - {}\n", f->column.TableName, f->column.ColumnName,
               f->column.Confidence * 100, f->column.PIIType);
    ++listed;
  }
  return Count{listed};
}

Count printLineage(std::ostream& out, const LineageSource& lineage, const std::string& scan) {
  fmt::print(out, "\n🌐 LINEAGE DISCOVERY\n");
  printLineageOrigin(out, lineage.origin);
  // The origin message is printed first, so a missing graph is explained before the section
  // returns "not recorded".
  if (lineage.origin == LineageOrigin::kNone) return recordedNothing();
  const LineageIndex index(lineage.graph);
  // An id counts as selected only if it names a node in the graph whose provider matches.
  auto selected = [&](const std::string& id) {
    const auto* node = index.Node(id);
    return node != nullptr && providerSelected(scan, node->Provider);
  };
  std::map<std::string, std::size_t> byType;
  std::size_t total = 0;
  for (const auto& e : lineage.graph.Edges) {
    // For a single provider, an edge counts when either end is selected. With "all", every edge
    // counts, including those whose ends are not nodes.
    if (scan != kAll && !selected(e.Source) && !selected(e.Target)) continue;
    ++byType[e.Type];
    ++total;
  }
  if (total == 0) fmt::print(out, "No lineage relationships recorded\n");
  for (const auto& [type, n] : byType) fmt::print(out, "• {}: {} relationships\n", type, n);
  return Count{total};
}

// Every column the stored scan found holding personal data suggests the
// classification PII; nothing is recorded or applied.
struct Recommendation {
  // Both default to "not counted" when the classify section is not asked for.
  Count columns, classifications;
};

// Suggests the single label PII for every stored finding of the selected provider, with no
// confidence filter. The result is the finding count plus one classification, or zero and zero
// when the scan found nothing.
Recommendation printClassify(std::ostream& out, const enterprise::ComplianceFacts& facts, const std::string& scan) {
  fmt::print(out, "\n🏷️ AUTOMATIC CLASSIFICATION\n");
  if (!facts.HasScan()) {
    fmt::print(out, "{}\n", kNoScan);
    return {recordedNothing(), recordedNothing()};
  }
  const auto findings = findingsOf(facts, scan);
  fmt::print(out, "Recommended classifications:\n");
  if (findings.empty()) {
    fmt::print(out, "  • none: the stored PII scan found no personal data\n");
    return {Count{0}, Count{0}};
  }
  std::vector<std::string> names;
  for (const auto* f : findings) names.push_back(f->Name());
  fmt::print(out, "  • PII: {} columns ({})\n", names.size(), base::Join(names, ", "));
  return {Count{names.size()}, Count{1}};
}

// The sum of the figures that were counted; when none was, why.
Count total(std::initializer_list<Count> counts) {
  // The sum starts as "not counted". A later figure without a number replaces the reason only
  // while nothing has been counted and its own reason is not the default. Examples: 4 and "not
  // recorded" give 4; "not counted" and "not recorded" give "not recorded".
  Count sum;
  for (const auto& c : counts) {
    if (c.n) {
      sum.n = sum.n.value_or(0) + *c.n;
    } else if (!sum.n && c.missing != kNotCounted) {
      sum.missing = c.missing;
    }
  }
  return sum;
}

}  // namespace

base::Error runGovernanceDiscovery(log::RunLogger* /*logger*/, std::ostream& out,
                                   const enterprise::ComplianceFacts& facts, const LineageSource& lineage,
                                   const Discovery& found, const std::string& scan, bool orms, bool schemas,
                                   bool pii, bool lineageSection, bool classify,
                                   const std::vector<std::string>& /*providers*/, double confidence) {
  printReportTitle(out, "🔍 QUODRA DISCOVERY ENGINE", 25);
  // An empty scan value stops the report after the title.
  if (scan.empty()) return {};
  fmt::print(out, "🔍 SCANNING: {}\n", scan);
  // Sections left off keep the default "not counted", and the summary prints that.
  Count models, tables, piiColumns, relationships;
  Recommendation recommended;
  if (orms) models = printORMs(out, found);
  if (schemas) tables = printSchemas(out, facts, scan);
  if (pii) piiColumns = printPII(out, facts, scan, confidence);
  if (lineageSection) relationships = printLineage(out, lineage, scan);
  if (classify) recommended = printClassify(out, facts, scan);
  // With the PII section off, the summary's PII figure takes the column count from the classify
  // section, which has no confidence filter; if that section is off too, the figure stays "not
  // counted".
  if (!pii) piiColumns = recommended.columns;

  fmt::print(out, "\n📊 DISCOVERY SUMMARY\n");
  // Entities are ORM models plus state tables.
  fmt::print(out, "• Total entities discovered: {}\n", total({models, tables}).Text());
  fmt::print(out, "• PII columns identified: {}\n", piiColumns.Text());
  fmt::print(out, "• Data lineage relationships: {}\n", relationships.Text());
  fmt::print(out, "• Recommended classifications: {}\n", recommended.classifications.Text());
  fmt::print(out, "✅ Discovery complete\n");
  return {};
}

}  // namespace quodra::cli::governance
