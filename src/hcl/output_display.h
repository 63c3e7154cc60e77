// Rendering of evaluated outputs for the output, apply and plan commands:
// a human-readable list, a JSON document, or the bare value of one output.
// The renderer returns text and prints nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "hcl/outputs.h"
#include "log/logger.h"

namespace quodra::hcl {

struct OutputDisplayOptions {
  // Show the values of outputs marked sensitive.
  bool ShowSensitive = false;
  // "text", "json" or "raw"; anything else renders as text.
  std::string Format = "text";
  // The outputs to render, by name; empty means all.
  std::vector<std::string> OutputNames;
  // Uncoloured output wished; the renderer never colours anything.
  bool NoColor = false;
};

using OutputTable = std::map<std::string, Output>;

// Built by its caller as a plain record around the output manager of a
// parser (after EvaluateOutputs) and the caller's options, which must
// outlive it. Reads the manager as it is at the time of each call.
struct OutputDisplayer {
  const OutputManager* outputManager = nullptr;
  OutputDisplayOptions* options = nullptr;
  std::shared_ptr<log::Logger> logger;

  // Renders the outputs the options name (all when none are named).
  // "No outputs defined." when the manager holds none and no names are
  // given. Errors: "output '<name>' not found", "raw format is only
  // supported for single outputs", "output is sensitive, use
  // --show-sensitive to display", and raw values of collections.
  base::Result<std::string> DisplayOutputs() const;

  // The block shown at the end of apply: "" without outputs, otherwise
  // "\nOutputs:\n\n" and every output in text form, whatever the options'
  // format (which is left as it was).
  base::Result<std::string> DisplayOutputsAfterApply() const;

  // Two-space indented JSON object from name to {"description" (when set),
  // "sensitive", "type", "value"}; whole numbers are written exactly.
  base::Result<std::string> FormatAsJSON(const OutputTable& outputs) const;

  // One line per output, sorted by name: `name = value # description`.
  std::string FormatAsText(const OutputTable& outputs) const;

 private:
  bool Hidden(const Output& o) const;
  base::Result<std::string> displayAllOutputs() const;
  base::Result<std::string> displaySpecificOutputs() const;
  base::Result<std::string> formatSingleOutputRaw(const Output& o) const;
};

// The text rendering of a value: strings quoted (unescaped), whole numbers
// as exact integers, other numbers in shortest %g form, lists and sets as
// "[a, b]", maps and objects as "{\n  k = v\n}" sorted by key, null as
// "null".
std::string FormatValueForDisplay(const platform::cty::Value& v);

}  // namespace quodra::hcl
