// The outputs shown at the end of a successful `apply`: the configuration's
// output blocks evaluated with the --var values and with the resources the
// applied state records as created, so an output can read
// `postgres_table.users.name` once the table exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "hcl/eval_support.h"
#include "log/run_log.h"
#include "platform/cty/value.h"
#include "state/state.h"

namespace quodra::cli::commands {

// Parses `configPath` with its variables (files and "key=value" entries of
// `vars`), evaluates its outputs in the context of
// buildOutputEvaluationContextForApply and prints the rendering of
// OutputDisplayer::DisplayOutputsAfterApply to `out` (nothing when the
// configuration has no outputs). The whole body of the file is accepted
// (everything but the outputs is left undecoded); the parser's own
// evaluation of the outputs, which cannot see the created resources, may
// fail once the outputs are declared. A failed variable load and a failed
// evaluation are logged as warnings. Errors: "failed to parse configuration
// for outputs: ..." (no output declared), "failed to display outputs: ...".
base::Error displayOutputsAfterApply(const std::string& configPath,
                                     const std::vector<std::string>& varFiles,
                                     const std::vector<std::string>& vars,
                                     const std::optional<state::State>& stored,
                                     log::RunLogger& logger, std::ostream& out);

// A context with empty variable and function tables, the root `var` holding
// the text of every "key=value" entry of `vars` (split at the first "=";
// entries without one are skipped), and the created resources of `stored`,
// the state as the apply left it (addCreateBlocksFromStateForApply).
// Variable files are not read.
hcl::EvalContext buildOutputEvaluationContextForApply(const std::optional<state::State>& stored,
                                                      const std::vector<std::string>& vars);

// Sets one root per resource type of `stored`: an object from resource name
// to the attributes of the resource's last instance plus `type`, `name` and
// `id` ("type.name"). Only resources of pattern "create" with an instance
// count.
void addCreateBlocksFromStateForApply(hcl::EvalContext& ctx, const state::State& stored);

// A stored JSON value as a configuration value: texts (NFC), flags and
// numbers as themselves, maps as objects, null as a null text. A list whose
// converted elements share one type is a list; an empty list or one of
// mixed types is a tuple, the only form that can hold it.
platform::cty::Value convertToConfigValueForApply(const base::Value& stored);

}  // namespace quodra::cli::commands
