// The project's outputs: evaluated once, in one context holding the
// project's variables (from every source), locals, data sources and module
// outputs, and, after apply, the resources the applied state records as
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

// The outputs of the project at `configPath` as `plan` shows them after its
// text rendering. The --var entries of `vars` with an "=" and the files of
// `varFiles` are loaded as the project's variables. Each output is evaluated
// once; one that reads a resource the project declares (not created before
// apply) is listed under "📋 Outputs (known after apply):", every other one
// with its value under "📋 Outputs:". Empty without a path or outputs. A
// variable load or a parse that fails gives the line "⚠️  Could not preview
// outputs: <reason>" in place of the preview. Error: an output that fails
// to evaluate for another reason ("failed to evaluate output NAME: ...").
base::Result<std::string> generateOutputPreview(const std::string& configPath,
                                                const std::vector<std::string>& varFiles,
                                                const std::vector<std::string>& vars);

// The outputs shown at the end of a successful configuration-road apply,
// printed to `out` (nothing when the project declares none): evaluated with
// the project's variables (files and the --var entries of `vars` that have
// an "=") and the created resources of `applied`. A failed variable load
// ("Failed to load variables for output evaluation") and a failed
// evaluation ("Failed to evaluate outputs with state data") are logged as
// warnings. Errors: "failed to parse configuration for outputs: ...",
// "failed to display outputs: ...".
base::Error displayOutputsAfterApply(const std::string& configPath,
                                     const std::vector<std::string>& varFiles,
                                     const std::vector<std::string>& vars,
                                     const std::optional<state::State>& applied,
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
