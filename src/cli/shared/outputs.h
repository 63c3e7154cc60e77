// The project's outputs: evaluated once, in one context holding the
// project's variables (from every source), locals and module outputs as the
// run loaded them, and, after apply, the resources the applied state records as
// created. `plan` previews them (resources not created yet are "known after
// apply"); `apply` shows them at its end.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "hcl/eval_support.h"
#include "hcl/output_display.h"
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

// What one `output` run shows.
struct OutputRequest {
  std::string ConfigFile;  // --config; searched for when empty (findConfigFile)
  std::string StateFile;   // --state; located when empty (LocateState)
  std::vector<std::string> VarFiles;
  std::vector<std::string> Vars;
  hcl::OutputDisplayOptions Display;
};

// `output`: the outputs of the project `request` names, evaluated in the
// project's own context (typed variables from every source with their
// defaults, locals, data sources, module outputs) with the created
// resources of the stored state, and rendered as the display options ask.
// The text returned ends with a line end.
//
// The state is located by LocateState and read through the local
// backend's load (a journal left beside it is replayed), on a second
// thread while the project loads; nothing is written. No state found is logged and the run goes on without it; a
// state that does not load is logged as WARN "Failed to load create block
// values from state" with its error. A data source or module that does
// not load is logged as WARN "Failed to load variables, proceeding
// without"; the outputs reading it then fail to evaluate.
//
// Errors: "failed to find configuration file: ..." (findConfigFile),
// "failed to process variables: ...", "failed to load configuration: ..."
// around "output command only supports HCL configuration files (.qd,
// .hcl)", "failed to parse configuration file: ...", an output block that
// does not decode, or the variables' "failed to load variables: ...";
// "failed to evaluate outputs: ..." (every failed output, one a line);
// "failed to display outputs: ..." around the displayer's error.
base::Result<std::string> showOutputs(ProjectRun& run, const OutputRequest& request);

// `given` unless the file system says it does not exist ("specified config
// file does not exist: PATH"); without it the first of main.qd, quodra.qd,
// config.qd, main.hcl, quodra.hcl and config.hcl in the working directory
// that exists (a directory counts), else "no configuration file found
// (looked for: main.qd, ...)".
base::Result<std::string> findConfigFile(const std::string& given);

// `text` as printed: with one line end added when it does not end with one
// (an empty text stays empty), so the run log's next record starts a line.
std::string EndWithLineEnd(std::string text);

// The created resources the outputs of `outputs` read, for
// addCreateBlocksFromState: "T.N" for a resource read by type and name, "T"
// for a type read otherwise (as a whole, or by an index).
using ResourceReads = std::set<std::string, std::less<>>;
ResourceReads ResourcesRead(const hcl::OutputManager& outputs);

// Sets one root per resource type of `stored`: an object from resource name
// to the attributes of the resource's last instance plus `type`, `name` and
// `id` ("type.name"). Only resources of pattern "create" with an instance
// count, and with `read` only those it names (so a large state's other
// resources are not converted). A type named like an existing root
// replaces it.
void addCreateBlocksFromState(hcl::EvalContext& ctx, const state::State& stored,
                              const ResourceReads* read = nullptr);

// A stored JSON value as a configuration value: texts (NFC), flags and
// numbers as themselves, maps as objects, null as a null text. A list whose
// converted elements share one type is a list; an empty list or one of
// mixed types is a tuple, the only form that can hold it.
platform::cty::Value convertInterfaceToTypedValue(const base::Value& stored);

}  // namespace quodra::cli::shared
