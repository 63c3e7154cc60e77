// The Markdown summary of a manifest.
#include <iterator>

#include <fmt/format.h>

#include "cli/docs/manifest.h"

namespace quodra::cli::docs {

namespace {

// Returns 0 for a zero total instead of dividing by zero.
double Percent(std::int64_t part, std::int64_t total) {
  return total == 0 ? 0 : static_cast<double>(part) / static_cast<double>(total) * 100;
}

}  // namespace

std::string ManifestGenerator::GenerateMarkdownSummary(const DocumentationManifest& m) const {
  const ManifestStatistics& s = m.statistics;
  const CoverageAnalysis& c = s.coverage_analysis;
  std::string md;
  auto out = std::back_inserter(md);
  // The timestamp is shown in local civil time, zero-padded to a four-digit year and two-digit
  // fields, without fractional seconds or offset.
  const base::CivilTime t = base::ToCivil(m.generated_at.Local());

  // Two blanks before a line end are a Markdown line break.
  fmt::format_to(out, "# Quodra CLI Documentation\n\n");
  fmt::format_to(out, "**Version:** {}  \n", m.quodra_version);
  fmt::format_to(out, "**Generated:** {:04}-{:02}-{:02} {:02}:{:02}:{:02}  \n", t.year, t.month, t.day, t.hour,
                 t.minute, t.second);
  fmt::format_to(out, "**Total Commands:** {}  \n\n", s.total_commands);

  fmt::format_to(out, "## Statistics\n\n");
  fmt::format_to(out, "- **Total Commands:** {}\n", s.total_commands);
  fmt::format_to(out, "- **Total Flags:** {}\n", s.total_flags);
  fmt::format_to(out, "- **Total Examples:** {}\n", s.total_examples);
  // {:.1f} rounds to one decimal, so 200/3 = 66.666... prints as 66.7%.
  fmt::format_to(out, "- **Documentation Coverage:** {:.1f}%\n", c.documentation_coverage);
  fmt::format_to(out, "- **Example Coverage:** {:.1f}%\n\n", c.example_coverage);

  if (!m.categories.empty()) {
    fmt::format_to(out, "## Commands by Category\n\n");
    for (const auto& [category, paths] : m.categories) {
      // The heading counts every listed path, while the loop below prints only paths found in
      // commands, so the two can differ.
      fmt::format_to(out, "### {} ({} commands)\n\n", category, paths.size());
      for (const std::string& path : paths) {
        const auto it = m.commands.find(path);
        if (it != m.commands.end()) fmt::format_to(out, "- `{}` - {}\n", path, it->second.short_);
      }
      // Appends to the same string the back_inserter writes into, ending each category block with
      // a blank line.
      md += "\n";
    }
  }

  const DocMetadata& root = m.root_command;
  fmt::format_to(out, "## Root Command\n\n");
  fmt::format_to(out, "**Command:** `{}`\n\n", root.use);
  // Printed even when empty, which leaves an empty paragraph.
  fmt::format_to(out, "{}\n\n", root.short_);
  if (!root.long_.empty()) fmt::format_to(out, "{}\n\n", root.long_);

  fmt::format_to(out, "## Documentation Coverage Analysis\n\n");
  fmt::format_to(out, "- Commands with examples: {}/{} ({:.1f}%)\n", c.commands_with_examples, s.total_commands,
                 c.example_coverage);
  fmt::format_to(out, "- Commands with long descriptions: {}/{} ({:.1f}%)\n", c.commands_with_long_desc,
                 s.total_commands, c.documentation_coverage);
  fmt::format_to(out, "- Commands with categories: {}/{} ({:.1f}%)\n\n", c.commands_with_categories,
                 s.total_commands, Percent(c.commands_with_categories, s.total_commands));
  return md;
}

}  // namespace quodra::cli::docs
