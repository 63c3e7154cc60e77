// What `plan` prints: the text, table and JSON renderings of a finished plan,
// the text a plan file holds when it is not JSON, and the preview of the
// configuration's outputs that follows the text rendering.
//
// Every rendering writes to the stream it is given (the command passes its
// standard output) and reads nothing but the plan and the options; the
// output preview comes from the caller.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "log/run_log.h"
#include "plan/plan.h"
#include "plan/render_options.h"

namespace quodra::plan {

// "+", "~", "-", "↻" for CREATE, UPDATE, DELETE, RENAME; "?" otherwise.
std::string ChangeSymbol(const ChangeType& type);
// How renderings name a change's object: "TYPE.name", and for a column
// "COLUMN.table.name" (the table read from the change's identifier).
std::string ChangeAddress(const Change& change);
// "🟢 LOW", "🟡 MEDIUM", "🟠 HIGH", "🔴 CRITICAL"; "⚪ UNKNOWN" otherwise.
std::string RiskLabel(const RiskLevel& risk);

// Chooses the rendering by options.Format, compared exactly: "json",
// "table", anything else text. Every rendering fails when the write to
// `out` fails: "failed to write to standard output[: <reason>]".
// The text that follows the text rendering (the preview of the
// configuration's outputs), asked for only by that rendering; its error
// fails the rendering.
using OutputPreview = std::function<base::Result<std::string>()>;

base::Error displayPlanStructured(const Plan& plan, log::RunLogger& logger, Duration elapsed,
                                  const UnifiedPlanOptions& options,
                                  const OutputPreview& outputPreview, std::ostream& out);

// The display document: the command and its flags, explanations (with
// Explain), execution time, change count and overall risk, the plan record,
// the schema version and the rendering time; two-space JSON and a line feed.
// Written to `out` in pieces as it is produced; a failed write stops it and
// is returned.
base::Error displayPlanAsJSON(const Plan& plan, Duration elapsed, const UnifiedPlanOptions& options,
                              std::ostream& out);
base::Error displayPlanAsTable(const Plan& plan, const UnifiedPlanOptions& options, std::ostream& out);
// generatePlanTextOutput, then the output preview (none when null).
base::Error displayPlanAsText(const Plan& plan, const OutputPreview& outputPreview, std::ostream& out);

// The overview (when the plan has changes) and the destructive-changes note
// (when the summary says so), as JSON objects.
base::Value::List generatePlanExplanations(const Plan& plan);

// The plan as text: the counts line, the changes grouped by risk (CRITICAL
// first), the warnings and the summary. Also a non-JSON plan file's content.
std::string generatePlanTextOutput(const Plan& plan);

}  // namespace quodra::plan
