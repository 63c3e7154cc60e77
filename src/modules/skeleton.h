// The module skeletons of `module init`: main.qd, variables.qd, outputs.qd
// and README.md for every template, and one extra file for database
// (schemas/schema.sql), streaming (topics/event-schema.avro) and governance
// (policies/data-policies.qd). Any other template name gets the generic
// files and no extra.
#pragma once

#include <string>

#include "base/error.h"

namespace quodra::modules {

// Writes the skeleton into the existing directory `dir` (files mode 0644,
// the extra directory 0755), in the order main.qd, variables.qd,
// outputs.qd, README.md, extra. `provider` is written as given wherever a
// file names the provider. Files written before a failure stay. Errors:
// "failed to write main.qd: ...", and likewise for each file, "failed to
// create schemas directory: ..." (topics, policies).
base::Error GenerateModuleSkeleton(const std::string& dir, const std::string& name,
                                   const std::string& templateName, const std::string& provider);

}  // namespace quodra::modules
