// The governance reports: what the governance document kept beside the
// scanners' state records, printed in the report layout every governance
// subcommand shares (a title line, a rule of "═", then the selected
// sections in a fixed order). The reports only read: flags that would
// create, change or remove something are refused before any section.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/enterprise/compliance_facts.h"
#include "log/run_log.h"
#include "state/governance_state.h"

namespace quodra::cli::governance {

// Prints the title and its rule of `ruleWidth` "═".
void printReportTitle(std::ostream& out, const std::string& title, int ruleWidth);

// One action flag of a report: its name and value (set when non-empty).
struct ActionFlag {
  const char* name;
  const std::string& value;
};

// The error for the first set action flag of `command`, empty when none is
// set: "governance CMD --FLAG is not supported: this command only reports;
// nothing was changed".
base::Error refuseActions(const std::string& command, const std::vector<ActionFlag>& actions);

// objects: --list, --validate and --template over `doc`. The template file
// is written under "./templates" of the working directory.
base::Error runGovernanceObjects(log::RunLogger* logger, std::ostream& out,
                                 const state::GovernanceState& doc, bool list,
                                 const std::string& create, const std::string& update,
                                 const std::string& del, const std::string& validate,
                                 const std::string& tmpl, const std::string& exportFormat,
                                 const std::string& import);

// classifications: --list and --describe (with --encryption,
// --requirements) over `doc`.
base::Error runGovernanceClassifications(log::RunLogger* logger, std::ostream& out,
                                         const state::GovernanceState& doc, bool list,
                                         const std::string& create, const std::string& describe,
                                         const std::string& update, const std::string& del,
                                         const std::vector<std::string>& frameworks,
                                         bool encryption, bool requirements);

// permissions: --list and --check over `doc`; nothing records user
// assignments, so --check says so.
base::Error runGovernancePermissions(log::RunLogger* logger, std::ostream& out,
                                     const state::GovernanceState& doc, bool list,
                                     const std::string& create, const std::string& grant,
                                     const std::string& revoke, const std::string& check,
                                     bool validate, const std::string& provider,
                                     const std::string& classification);

// roles: --list (with --hierarchy) and --describe (with --users) over `doc`.
base::Error runGovernanceRoles(log::RunLogger* logger, std::ostream& out,
                               const state::GovernanceState& doc, bool list, const std::string& create,
                               const std::string& assign, const std::string& unassign,
                               const std::string& describe, bool hierarchy, bool users,
                               const std::string& provider);

// identity: --providers, --mappings and --status over `doc`; user counts
// and synchronisation are not recorded.
base::Error runGovernanceIdentity(log::RunLogger* logger, std::ostream& out,
                                  const state::GovernanceState& doc, bool providers, bool sync,
                                  bool mappings, bool status, const std::string& configure,
                                  const std::string& test);

// service-accounts: --list, --credentials (the kinds of credentials, never
// their values) and --restrictions over `doc`, ages measured to `now`.
base::Error runGovernanceServiceAccounts(log::RunLogger* logger, std::ostream& out,
                                         const state::GovernanceState& doc, const base::Time& now,
                                         bool list, const std::string& create, const std::string& del,
                                         const std::string& rotate, const std::string& roles,
                                         bool credentials, bool restrictions);

// policies: --list (--builtin, --custom), --enforce (over the stored PII
// scan; fails when violations remain or no scan is stored, unless dryRun)
// and --validate over the recorded policies.
base::Error runGovernancePolicies(log::RunLogger* logger, std::ostream& out,
                                  const enterprise::ComplianceFacts& facts, bool list, const std::string& create,
                                  const std::string& validate, const std::string& test, bool enforce,
                                  bool builtin, bool custom, bool dryRun);

// The data-object template of `name` (23 lines, no final line break).
std::string dataObjectTemplate(const std::string& name);

}  // namespace quodra::cli::governance
