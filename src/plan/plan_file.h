// The plan file that `plan --out` writes inside the working directory.
#pragma once

#include <string>

#include "base/error.h"
#include "plan/plan.h"

namespace quodra::plan {

// Writes `plan` to `path`, relative to the working directory: the plan
// record as two-space JSON when `format` is exactly "json" (the form
// LoadPlanFromFile reads), the text of generatePlanTextOutput otherwise.
// Missing directories are created (0755 before the creation mask); the file
// is written atomically with mode 0666 less the creation mask, so a failed
// write leaves any earlier file whole. Refused before anything is created:
// an absolute path ("absolute file paths not allowed for security reasons:
// PATH"), a cleaned path containing ".." anywhere ("path traversal not
// allowed in filename: PATH") and a path leaving the working directory
// ("file path outside working directory not allowed: PATH"). Also refused,
// with symbolic links followed: a path inside ".quodra/" (where the state
// lives), a configuration or variable file name (".qd", ".hcl", ".qdvars",
// ".qdvars.json"), and an existing file that is not a plan this tool wrote
// (a JSON plan with "version" and "summary" that reads back, or a text
// plan whose first line is the "Plan: ..." summary line).
// `encodedPlan`, when given, is EncodePlan(plan), computed once by a caller
// that also prints it.
base::Error savePlanToFile(const Plan& plan, const std::string& path, const std::string& format,
                           const std::string* encodedPlan = nullptr);

}  // namespace quodra::plan
