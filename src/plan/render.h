// What `plan` prints: the text, table and JSON renderings of a finished plan,
// the text a plan file holds when it is not JSON, and the preview of the
// configuration's outputs that follows the text rendering.
//
// Every rendering writes to the stream it is given (the command passes its
// standard output) and reads nothing but the plan and the options, except
// the preview, which parses the configuration file once more.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "hcl/eval_support.h"
#include "hcl/output_display.h"
#include "log/run_log.h"
#include "plan/plan.h"
#include "plan/render_options.h"

namespace quodra::plan {

// "+", "~", "-", "↻" for CREATE, UPDATE, DELETE, RENAME; "?" otherwise.
std::string ChangeSymbol(const ChangeType& type);
// "🟢 LOW", "🟡 MEDIUM", "🟠 HIGH", "🔴 CRITICAL"; "⚪ UNKNOWN" otherwise.
std::string RiskLabel(const RiskLevel& risk);

// Chooses the rendering by options.Format, compared exactly: "json",
// "table", anything else text. Every rendering fails when the write to
// `out` fails: "failed to write to standard output[: <reason>]".
base::Error displayPlanStructured(const Plan& plan, log::RunLogger& logger, Duration elapsed,
                                  const UnifiedPlanOptions& options, std::ostream& out);

// The display document: the command and its flags, explanations (with
// Explain), execution time, change count and overall risk, the plan record,
// the schema version and the rendering time; two-space JSON and a line feed.
// Written to `out` in pieces as it is produced; a failed write stops it and
// is returned.
base::Error displayPlanAsJSON(const Plan& plan, Duration elapsed, const UnifiedPlanOptions& options,
                              std::ostream& out);
base::Error displayPlanAsTable(const Plan& plan, const UnifiedPlanOptions& options, std::ostream& out);
// generatePlanTextOutput, then the output preview (or the line saying why
// there is none).
base::Error displayPlanAsText(const Plan& plan, const UnifiedPlanOptions& options, std::ostream& out);

// The overview (when the plan has changes) and the destructive-changes note
// (when the summary says so), as JSON objects.
base::Value::List generatePlanExplanations(const Plan& plan);

// The plan as text: the counts line, the changes grouped by risk (CRITICAL
// first), the warnings and the summary. Also a non-JSON plan file's content.
std::string generatePlanTextOutput(const Plan& plan);

// The outputs of the configuration at `configPath` as they would be shown
// after apply, evaluated with the `--var` entries only; outputs that cannot
// be evaluated that way are listed as "(known after apply)". Empty when the
// path is empty or the configuration has no outputs. Errors: "failed to
// load variables for output preview: ...", "failed to parse configuration
// for output preview: ...".
base::Result<std::string> generateOutputPreview(const std::string& configPath,
                                                const std::vector<std::string>& varFiles,
                                                const std::vector<std::string>& vars);

// A context whose root `var` holds the text value of every "key=value"
// entry of `vars`; no roots when no entry has an "=". Variable files are
// not read.
hcl::EvalContext buildOutputEvaluationContextForPlan(const std::vector<std::string>& varFiles,
                                                     const std::vector<std::string>& vars);

// Every output, sorted by name, as "(known after apply)" with its
// description and sensitivity.
std::string generateOutputPreviewWithoutEvaluation(const hcl::OutputTable& outputs);

}  // namespace quodra::plan
