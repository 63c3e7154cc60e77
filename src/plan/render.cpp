/*
 * Turns a finished plan into a text, table or JSON rendering and writes it to the caller's stream.
 * displayPlanStructured picks the rendering from the format. The table and text renderings build
 * their whole output as one string and hand it to WriteTo once. The JSON rendering streams its
 * pieces through a JsonStream whose sink is WriteTo. ChangeSymbol, ChangeAddress and RiskLabel are
 * shared by the table and text renderings, so both name and mark a change the same way.
 */
#include "plan/render.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/duration.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "plan/plan_json.h"
#include "base/json_stream.h"

namespace quodra::plan {

namespace {

// Pads `text` with blanks on the right to `width` characters (code points,
// not bytes); a longer text is kept whole.
std::string Pad(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width is counted in code points, so a multi-byte symbol counts as one: "↻" is three bytes, and
  // Pad("↻", 8) appends 7 blanks.
  std::size_t n = base::RuneCount(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string TableRow(std::string_view action, std::string_view type, std::string_view resource,
                     std::string_view risk, std::string_view description) {
  // The first four columns are padded to 8, 20, 30 and 10 and joined by single blanks. A longer
  // cell is not cut; it pushes the rest of its row to the right.
  return fmt::format("{} {} {} {} {}\n", Pad(action, 8), Pad(type, 20), Pad(resource, 30),
                     Pad(risk, 10), description);
}

std::int64_t CountOf(const std::map<std::string, std::int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  // A change type absent from the map counts as zero, so a plan with no deletes still prints "0 to
  // destroy".
  return it == counts.end() ? 0 : it->second;
}

// The overall risk in lower case: critical when the plan is destructive,
// otherwise the highest of the four known risks any change carries.
std::string OverallRisk(const Plan& plan) {
  if (plan.Summary.HasDestructive) return "critical";
  RiskKind highest = RiskKind::Low;
  for (const auto& c : ChangesOf(plan)) {
    const RiskKind kind = c.Risk.kind();
    // Other is never chosen, and the comparison follows the enum's declared order. With no changes
    // the result stays low.
    if (kind != RiskKind::Other && kind > highest) highest = kind;
  }
  return base::ToLowerASCII(RiskLevel(highest).text());
}

const char* FlagText(bool b) { return b ? "true" : "false"; }

// Writes and flushes `text`, failing with the system's reason when the
// write left one. A failure an earlier writer left on the stream (the run
// log shares standard output) is cleared first, so that this write is tried
// and reports its own outcome; the renderings stop at their first failure.
base::Error WriteTo(std::ostream& out, std::string_view text) {
  // Without this, a failbit left by an earlier writer would make the insertion below do nothing
  // and report that old failure.
  out.clear();
  // errno is reset so that a nonzero value after the write belongs to this write and not to an
  // earlier call.
  errno = 0;
  out << text;
  out.flush();
  if (out) return {};
  if (const int reason = errno; reason != 0) {
    return base::Error::Format("failed to write to standard output: {}", std::strerror(reason));
  }
  return base::Error::New("failed to write to standard output");
}

}  // namespace

std::string ChangeAddress(const Change& change) {
  const Resource& r = change.Resource;
  if (r.Type == kResourceColumn) {
    // The identifier is "schema.table.column" (the schema may be empty).
    const std::string suffix = "." + r.Name;
    const std::string& id = r.Identifier;
    const auto dot = id.find('.');
    // The first dot ends the schema. The size check keeps the table part non-empty, and the suffix
    // check requires the identifier to end in the column name. For "public.users.email" with name
    // "email", dot is 6 and 18 > 6+6+1, so the table is substr(7, 5) = "users".
    if (dot != std::string::npos && id.size() > suffix.size() + dot + 1 && id.ends_with(suffix)) {
      return fmt::format("{}.{}.{}", r.Type, id.substr(dot + 1, id.size() - suffix.size() - dot - 1),
                         r.Name);
    }
  }
  // Any other resource, or a column whose identifier lacks that shape, is named by type and name
  // alone.
  return fmt::format("{}.{}", r.Type, r.Name);
}

std::string ChangeSymbol(const ChangeType& type) {
  switch (type.kind()) {
    case ChangeKind::Create: return "+";
    case ChangeKind::Update: return "~";
    case ChangeKind::Delete: return "-";
    case ChangeKind::Rename: return "↻";
    case ChangeKind::Other: break;
  }
  return "?";
}

std::string RiskLabel(const RiskLevel& risk) {
  switch (risk.kind()) {
    case RiskKind::Low: return "🟢 LOW";
    case RiskKind::Medium: return "🟡 MEDIUM";
    case RiskKind::High: return "🟠 HIGH";
    case RiskKind::Critical: return "🔴 CRITICAL";
    case RiskKind::Other: break;
  }
  return "⚪ UNKNOWN";
}

base::Error displayPlanStructured(const Plan& plan, log::RunLogger& /*logger*/, Duration elapsed,
                                  const UnifiedPlanOptions& options,
                                  const OutputPreview& outputPreview, std::ostream& out) {
  // The format is compared exactly, so "JSON" or "Table" falls through to the text rendering.
  if (options.Format == "json") return displayPlanAsJSON(plan, elapsed, options, out);
  if (options.Format == "table") return displayPlanAsTable(plan, options, out);
  return displayPlanAsText(plan, outputPreview, out);
}

base::Value::List generatePlanExplanations(const Plan& plan) {
  base::Value::List list;
  const auto& changes = ChangesOf(plan);
  // The overview needs at least one change. The destructive note below depends only on the summary
  // flag, so the list may hold just that note or be empty.
  if (!changes.empty()) {
    base::Value::Map context;
    context.emplace("total_changes", plan.Summary.TotalChanges);
    context.emplace("has_destructive", plan.Summary.HasDestructive);
    context.emplace("requires_approval", plan.Summary.RequiresApproval);
    base::Value::Map overview;
    overview.emplace("id", "plan_overview");
    overview.emplace("title", "Execution Plan Overview");
    overview.emplace("description", fmt::format(
                                        "This plan contains {} changes across your infrastructure",
                                        changes.size()));
    overview.emplace("reasoning",
                     "Changes are determined by comparing your desired configuration with the "
                     "current infrastructure state");
    overview.emplace("context", std::move(context));
    list.emplace_back(std::move(overview));
  }
  if (plan.Summary.HasDestructive) {
    base::Value::Map reference;
    reference.emplace("type", "documentation");
    reference.emplace("title", "Managing Destructive Changes");
    reference.emplace("description", "Best practices for handling high-risk infrastructure changes");
    base::Value::List references;
    references.emplace_back(std::move(reference));
    base::Value::Map destructive;
    destructive.emplace("id", "destructive_changes");
    destructive.emplace("title", "Destructive Changes Detected");
    destructive.emplace("description", "This plan contains operations that may result in data loss");
    destructive.emplace("reasoning",
                        "Destructive changes require careful review and potential data backup "
                        "before execution");
    destructive.emplace("references", std::move(references));
    list.emplace_back(std::move(destructive));
  }
  return list;
}

base::Error displayPlanAsJSON(const Plan& plan, Duration elapsed, const UnifiedPlanOptions& options,
                              std::ostream& out) {
  // The timestamp is taken before any writing, so it marks the start of rendering.
  const std::string timestamp = base::FormatRFC3339Nano(base::Time::Now());
  // The document is written as it is built and goes out in pieces, so a
  // large plan is neither held as a tree nor as one whole text. Keys come in
  // alphabetical order, the order every map is printed in.
  base::JsonStream stream(2, [&out](std::string_view chunk) { return WriteTo(out, chunk); });
  base::JsonWriter& w = stream.writer();
  w.BeginObject();
  w.Key("command");
  // Every flag is rendered as the string "true" or "false", not as a JSON boolean, and args holds
  // the single config file.
  w.Write(base::Value::Map{
      {"args", base::Value::List{options.ConfigFile}},
      {"flags", base::Value::Map{{"detailed", FlagText(options.Detailed)},
                                 {"explain", FlagText(options.Explain)},
                                 {"format", options.Format},
                                 {"multi-provider", FlagText(options.MultiProvider)},
                                 {"refresh-state", FlagText(options.RefreshState)},
                                 {"show-dependencies", FlagText(options.ShowDependencies)},
                                 {"use-state", FlagText(options.UseState)}}},
      {"name", "plan"}});
  if (options.Explain) {
    w.Key("explanations");
    auto explanations = generatePlanExplanations(plan);
    // With Explain on and an empty list (no changes and nothing destructive), the key is written
    // as null rather than [].
    if (explanations.empty()) {
      w.Null();
    } else {
      w.Write(base::Value(std::move(explanations)));
    }
  }
  w.Key("metadata");
  w.Write(base::Value::Map{
      {"execution_time", base::FormatDuration(elapsed)},
      {"resource_count", static_cast<std::int64_t>(ChangesOf(plan).size())},
      {"risk_level", OverallRisk(plan)}});
  w.Key("plan");
  // StreamPlan writes the plan record through the same stream, so its pieces go out in order with
  // the surrounding keys.
  StreamPlan(stream, plan);
  w.Key("schema_version");
  w.String(options.SchemaVersion);
  w.Key("timestamp");
  w.String(timestamp);
  w.EndObject();
  // The line feed goes into the writer's buffer, so Finish flushes it together with the last
  // piece.
  w.text().push_back('\n');
  return stream.Finish();
}

base::Error displayPlanAsTable(const Plan& plan, const UnifiedPlanOptions& /*options*/,
                               std::ostream& out) {
  const auto& changes = ChangesOf(plan);
  std::string text;
  // An empty plan prints only this line, with no header or summary.
  if (changes.empty()) {
    text = "✅ No changes required - infrastructure matches configuration\n";
  } else {
    text += fmt::format("\n📋 Execution Plan ({} changes)\n\n", changes.size());
    text += TableRow("ACTION", "TYPE", "RESOURCE", "RISK", "DESCRIPTION");
    // The description column of the separator is 40 dashes, although description cells are never
    // padded.
    text += TableRow(std::string(8, '-'), std::string(20, '-'), std::string(30, '-'),
                     std::string(10, '-'), std::string(40, '-'));
    for (const auto& c : changes) {
      text += TableRow(ChangeSymbol(c.Type), c.Resource.Type, ChangeAddress(c), RiskLabel(c.Risk),
                       c.Action);
    }
    text += fmt::format("\nSummary:\n  📊 Total changes: {}\n", plan.Summary.TotalChanges);
    if (plan.Summary.HasDestructive) text += "  ⚠️  Contains destructive changes\n";
    if (plan.Summary.RequiresApproval) text += "  📋 Requires manual approval\n";
  }
  return WriteTo(out, text);
}

base::Error displayPlanAsText(const Plan& plan, const OutputPreview& outputPreview, std::ostream& out) {
  std::string text = generatePlanTextOutput(plan);
  if (outputPreview) {
    // A preview error returns before anything is written, so the plan text is not printed either.
    QUODRA_ASSIGN_OR_RETURN(std::string preview, outputPreview());
    text += preview;
  }
  return WriteTo(out, text);
}

std::string generatePlanTextOutput(const Plan& plan) {
  const auto& s = plan.Summary;
  std::string text = fmt::format("Plan: {} to create, {} to update, {} to destroy\n\n",
                                 CountOf(s.ChangesByType, kChangeCreate),
                                 CountOf(s.ChangesByType, kChangeUpdate),
                                 CountOf(s.ChangesByType, kChangeDelete));
  const auto& changes = ChangesOf(plan);
  // The counts line is kept, so an empty plan reads "Plan: 0 to create, 0 to update, 0 to destroy"
  // followed by this line.
  if (changes.empty()) return text + "No changes required.\n";

  // Groups print from most to least severe; only these four risk kinds get a group.
  for (RiskKind risk : {RiskKind::Critical, RiskKind::High, RiskKind::Medium, RiskKind::Low}) {
    bool any = false;
    for (const auto& c : changes) {
      if (c.Risk.kind() != risk) continue;
      // The heading is written before the first matching change, so a risk with no changes prints
      // nothing at all.
      if (!any) text += fmt::format("{} Risk Changes:\n", RiskLabel(risk));
      any = true;
      text += fmt::format("  {} {} ({} - {})\n", ChangeSymbol(c.Type), ChangeAddress(c),
                          base::ToUpperASCII(c.Type.text()), RiskLabel(c.Risk));
      text += fmt::format("    {}\n", c.Action);
      if (!c.Reason.empty()) text += fmt::format("    Reason: {}\n", c.Reason);
      if (!c.SQL.empty()) {
        text += "    SQL:\n";
        for (const auto& stmt : c.SQL) text += fmt::format("      {}\n", stmt);
      }
      text += "\n";
    }
    if (any) text += "\n";
  }

  // A missing warnings list and an empty one both print nothing.
  if (plan.Warnings && !plan.Warnings->empty()) {
    text += "⚠️  Warnings:\n";
    for (const auto& w : *plan.Warnings) {
      text += fmt::format("  • {}\n", w.Message);
      if (!w.Details.empty()) text += fmt::format("    {}\n", w.Details);
    }
    text += "\n";
  }

  // The totals and duration come from plan.Summary, not from counting the changes here.
  text += fmt::format("Summary:\n  Total changes: {}\n  Estimated duration: {}\n", s.TotalChanges,
                      base::FormatDuration(s.EstimatedDuration));
  if (s.HasDestructive) text += "  ⚠️  Contains destructive changes\n";
  if (s.RequiresApproval) text += "  📋 Requires manual approval\n";
  return text;
}

}  // namespace quodra::plan
