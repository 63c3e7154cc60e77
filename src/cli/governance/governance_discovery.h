// The discovery report: what the tool has found and recorded about the
// project's data, section by section (ORM models of the working directory,
// the state's tables, the stored PII findings, the lineage graph's edges,
// the classifications those findings suggest), and a summary of what the
// sections counted. Nothing is scanned anew and nothing is applied.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/enterprise/compliance_facts.h"
#include "cli/governance/governance_lineage.h"
#include "cli/governance/orm_discovery.h"
#include "log/run_log.h"

namespace quodra::cli::governance {

// Prints nothing but the title lines unless `scan` is set. `scan` "all"
// reports every provider; any other value reports only the tables, PII
// findings and lineage edges of that provider (ORM models belong to no
// provider and are always reported). `found` is the ORM discovery of the
// working directory (read when `orms`), `lineage` the graph (read when
// `lineageSection`). The PII section lists findings whose confidence is at
// least `confidence`.
base::Error runGovernanceDiscovery(log::RunLogger* logger, std::ostream& out,
                                   const enterprise::ComplianceFacts& facts, const LineageSource& lineage,
                                   const Discovery& found, const std::string& scan, bool orms, bool schemas,
                                   bool pii, bool lineageSection, bool classify,
                                   const std::vector<std::string>& providers, double confidence);

}  // namespace quodra::cli::governance
