// The project's outputs: evaluated once, in one context holding the
// project's variables (from every source), locals and module outputs as the
// run loaded them, and, after apply, the resources the applied state records as
// created. `plan` previews them (resources not created yet are "known after
// apply"); `apply` shows them at its end.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "hcl/eval_support.h"
#include "log/run_log.h"
#include "platform/cty/value.h"
#include "state/state.h"

namespace quodra::cli::shared {

class ProjectRun;

// The outputs of the project `run` loaded, as `plan` shows them after its
// text rendering, evaluated in the run's own evaluation context (nothing is
// read again but the project's files, which the run holds). Each output is
// evaluated once; one that reads a resource the project declares (not
// created before apply) is listed under "📋 Outputs (known after apply):",
// every other one with its value under "📋 Outputs:". Empty for a run
// without a loaded project or without outputs. An output block that does
// not decode gives the line "⚠️  Could not preview outputs: <reason>" in
// place of the preview. Error: each output that fails to evaluate for
// another reason ("failed to evaluate output NAME: ...", one a line),
// after every other output was evaluated.
base::Result<std::string> generateOutputPreview(const ProjectRun& run);

// The outputs shown at the end of a successful configuration-road apply,
// printed to `out` (nothing when the project declares none): evaluated once
// in the run's evaluation context with the created resources of `applied`.
// An output that fails to evaluate fails alone: it is left out of the
// block and logged as WARN "Failed to evaluate outputs with state data"
// with its own diagnostic; the others are shown. Error: "failed to parse
// configuration for outputs: ...".
base::Error displayOutputsAfterApply(const ProjectRun& run, const std::optional<state::State>& applied,
                                     log::RunLogger& logger, std::ostream& out);

// Sets one root per resource type of `stored`: an object from resource name
// to the attributes of the resource's last instance plus `type`, `name` and
// `id` ("type.name"). Only resources of pattern "create" with an instance
// count. A type named like an existing root replaces it.
void addCreateBlocksFromStateForApply(hcl::EvalContext& ctx, const state::State& stored);

// A stored JSON value as a configuration value: texts (NFC), flags and
// numbers as themselves, maps as objects, null as a null text. A list whose
// converted elements share one type is a list; an empty list or one of
// mixed types is a tuple, the only form that can hold it.
platform::cty::Value convertToConfigValueForApply(const base::Value& stored);

}  // namespace quodra::cli::shared
