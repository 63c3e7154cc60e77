/*
 * Builds the `quodra` command tree and runs it. NewRootCommand creates the root, gives it a
 * persistent --verbose flag and adds the top-level commands in a fixed order. It then calls
 * IntegrateQuodraProvider, which finds `providers` and `state` by name and, for each that exists,
 * hangs a governance child under it and appends a governance section to its long help. Execute
 * builds a fresh tree on every call and passes the arguments to it. FindCommand only forwards to
 * the parent's own lookup.
 */
#include "cli/root.h"

#include "cli/commands/apply.h"
#include "cli/commands/destroy.h"
#include "cli/commands/docs.h"
#include "cli/commands/fmt.h"
#include "cli/commands/generate.h"
#include "cli/commands/get.h"
#include "cli/commands/init.h"
#include "cli/commands/module.h"
#include "cli/commands/new.h"
#include "cli/commands/output.h"
#include "cli/commands/plan.h"
#include "cli/commands/policy.h"
#include "cli/commands/scan.h"
#include "cli/commands/state.h"
#include "cli/commands/validate.h"
#include "cli/commands/version.h"
#include "cli/sql/sql.h"
#include "cli/enterprise/compliance_command.h"
#include "cli/enterprise/security_command.h"
#include "cli/governance/orm_command.h"
#include "cli/shared/providers_command.h"
#include "cli/shared/quodra_views.h"
#include "cli/shared/registry_command.h"

namespace quodra::cli {

using platform::cli::Command;

namespace {

// Appended to the long help of `providers` and `state` when their
// governance views are hung under them.
constexpr std::string_view kProvidersGovernanceHelp =
    "\n\nGOVERNANCE PROVIDER:\n"
    "  The Quodra provider manages governance resources across all other providers.\n"
    "  Use 'quodra providers quodra' to inspect governance state and data objects.";
// Like the providers text, it begins with two line breaks, so appending it to an existing long
// help starts a separate section.
constexpr std::string_view kStateGovernanceHelp =
    "\n\nGOVERNANCE STATE:\n"
    "  The Quodra provider maintains governance state alongside infrastructure state.\n"
    "  Use 'quodra state quodra' to inspect governance resources and drift detection.";

// Its only caller is IntegrateQuodraProvider, and only after `providers` has been found, so
// `providers` here is always a real command.
void IntegrateQuodraProviderCommands(Command& providers, log::RunLogger* logger) {
  providers.AddCommand(shared::NewQuodraProviderCommand(logger));
}

void IntegrateQuodraStateCommands(Command& state, log::RunLogger* logger) {
  state.AddCommand(shared::NewQuodraStateCommand(logger));
}

}  // namespace

std::unique_ptr<Command> NewRootCommand(const VersionInfo* info, log::RunLogger* logger) {
  auto root = std::make_unique<Command>("quodra");
  root->Short = "SQL schema management driven by HCL configuration";
  root->Long =
      "Quodra manages database schemas and data-governance objects as code.\n\n"
      "Describe tables, views, functions and governance rules in HCL files;\n"
      "Quodra plans the changes against the stored state, grades their risk\n"
      "and applies them through provider plug-ins.";
  // With a null `info`, this field is not set here at all.
  if (info != nullptr) root->Version = info->Version;
  root->SilenceErrors = true;
  root->SilenceUsage = true;
  // Because the flag is persistent, it is registered once on the root and not on each subcommand.
  root->PersistentFlags().BoolVar(nullptr, "verbose", "v", false, "enable verbose output");

  // The top-level commands, in this fixed order (the order of adding decides
  // which of two equally named commands the command line reaches).
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(commands::NewNewCommand(logger));
  commands.push_back(commands::NewInitCommand(logger));
  commands.push_back(commands::NewGetCommand(logger));
  commands.push_back(commands::NewModuleCommand(logger));
  commands.push_back(commands::NewPlanCommand(logger));
  commands.push_back(commands::NewApplyCommand(logger));
  commands.push_back(commands::NewDestroyCommand(logger));
  commands.push_back(commands::NewOutputCommand(logger));
  commands.push_back(commands::NewStateCommand(logger));
  commands.push_back(commands::NewVersionCommand(info, logger));
  commands.push_back(commands::NewGenerateCommand(logger));
  commands.push_back(commands::NewDocsCommand(info, logger));
  commands.push_back(commands::NewValidateCommand(logger));
  commands.push_back(commands::NewFmtCommand(logger));
  // This is the one constructor in the list that takes no logger.
  commands.push_back(sql::NewSQLCommand());
  commands.push_back(commands::NewScanCommand(logger));
  commands.push_back(shared::NewProvidersCommand(logger));
  commands.push_back(shared::NewRegistryCommand(logger));
  commands.push_back(commands::NewPolicyCommand(logger));
  commands.push_back(enterprise::NewSecurityCommand(logger));
  commands.push_back(enterprise::NewComplianceCommand(logger));
  commands.push_back(governance::NewGovernanceCommand(logger));
  // Ownership passes to the root; the vector keeps only moved-from pointers afterwards and is
  // dropped at return.
  for (auto& c : commands) root->AddCommand(std::move(c));

  (void)IntegrateQuodraProvider(*root, logger);
  return root;
}

base::Error IntegrateQuodraProvider(Command& root, log::RunLogger* logger) {
  if (logger) logger->Info("Integrating Quodra provider");
  // Both lookups happen before either command is changed, so adding the governance child to one
  // cannot affect finding the other.
  Command* providers = FindCommand(root, "providers");
  Command* state = FindCommand(root, "state");
  if (providers != nullptr) {
    IntegrateQuodraProviderCommands(*providers, logger);
    // The help is extended only when the child was added, so the text never points to a command
    // that is missing.
    providers->Long += kProvidersGovernanceHelp;
    if (logger) logger->Info("Integrated Quodra provider commands");
  }
  if (state != nullptr) {
    IntegrateQuodraStateCommands(*state, logger);
    state->Long += kStateGovernanceHelp;
    if (logger) logger->Info("Integrated Quodra state commands");
  }
  if (logger) logger->Info("Quodra provider integration completed");
  // A default-constructed Error means success; no path in this function produces anything else.
  return {};
}

Command* FindCommand(Command& parent, std::string_view name) { return parent.FindCommand(name); }

base::Error Execute(const base::Context& ctx, const VersionInfo& info, log::RunLogger& logger,
                    const std::vector<std::string>& args) {
  // A new tree is built per call and destroyed when this function returns, after ExecuteContext
  // has finished with it.
  auto root = NewRootCommand(&info, &logger);
  return root->ExecuteContext(ctx, args);
}

}  // namespace quodra::cli
