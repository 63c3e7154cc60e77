// The governance report subcommands: their flags, and the loading of the
// recorded governance document they report on.
#include "cli/governance/governance_commands.h"

#include "cli/enterprise/compliance_facts.h"
#include "cli/governance/governance_discovery.h"
#include "cli/governance/governance_lineage.h"
#include "cli/governance/governance_reports.h"

namespace quodra::cli::governance {

using platform::cli::Command;

namespace {

// The recorded governance document, or an empty one when `refused` (an
// action flag is set: the report refuses it without reading anything).
base::Result<state::GovernanceState> recordedDocument(Command& c, bool refused) {
  if (refused) return state::GovernanceState{};
  // The whole set of compliance facts is loaded from the command's context. A load failure becomes
  // the command's error.
  auto facts = enterprise::LoadComplianceFacts(c.Context());
  if (!facts.ok()) return facts.error();
  // Only the governance part is moved out and returned; the rest of the loaded facts is dropped.
  return std::move(facts->governance);
}

}  // namespace

std::unique_ptr<Command> NewGovernanceObjectsCommand(log::RunLogger* logger) {
  // Each factory builds a fresh Command that the caller owns, with its help text, its flags and a
  // Run closure that turns the flags into one report call.
  auto cmd = std::make_unique<Command>("objects");
  cmd->Short = "📦 Data object lifecycle management";
  cmd->Long =
      "Report the data objects the governance document records: their columns,\n"
      "classification and the providers implementing them; validate a recorded\n"
      "object against the recorded classifications and implementations; write a\n"
      "data-object template to ./templates. Objects are created, changed and\n"
      "removed through the project files and `quodra apply`, never here.\n"
      "\n"
      "Examples:\n"
      "  quodra governance objects --list\n"
      "  quodra governance objects --validate customer\n"
      "  quodra governance objects --template customer";
  // Flag values live in a struct shared by the flag set and the Run closure. The flags write
  // through pointers into it, so it must outlive this function, and the shared_ptr that Run
  // captures keeps it alive.
  struct Options {
    bool list = false;
    // Field names follow the flags, except where the flag name is a C++ keyword: `del` for
    // --delete, `tmpl` for --template and `exportFormat` for --export.
    std::string create, update, del, validate, tmpl, exportFormat, import;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().BoolVar(&o->list, "list", "", false, "List all data objects");
  cmd->Flags().StringVar(&o->create, "create", "", "", "Create new data object");
  cmd->Flags().StringVar(&o->update, "update", "", "", "Update existing data object");
  cmd->Flags().StringVar(&o->del, "delete", "", "", "Delete data object");
  cmd->Flags().StringVar(&o->validate, "validate", "", "", "Validate data object");
  cmd->Flags().StringVar(&o->tmpl, "template", "", "", "Generate object template");
  cmd->Flags().StringVar(&o->exportFormat, "export", "", "", "Export format (json, yaml, hcl)");
  cmd->Flags().StringVar(&o->import, "import", "", "", "Import from file");
  // Positional arguments are ignored; every input comes from the flags.
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // Concatenating the action strings gives a non-empty result when any one of them is set, for
    // example `--delete customer` alone. --validate, --template and --export are not in the sum,
    // so they still read the recorded document.
    auto doc = recordedDocument(c, !(o->create + o->update + o->del + o->import).empty());
    if (!doc.ok()) return doc.error();
    return runGovernanceObjects(logger, c.OutOrStdout(), *doc, o->list, o->create, o->update, o->del,
                                o->validate, o->tmpl, o->exportFormat, o->import);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernanceClassificationsCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("classifications");
  cmd->Short = "🏷️ Data classification management";
  cmd->Long =
      "Report the data classifications the governance document records: the\n"
      "columns of the data objects carrying each, whether its requirements ask\n"
      "for encryption and the regulations of the encryption policies applying to\n"
      "it; describe one classification's encryption configuration and\n"
      "requirements.\n"
      "\n"
      "Examples:\n"
      "  quodra governance classifications --list\n"
      "  quodra governance classifications --describe PII --encryption\n"
      "  quodra governance classifications --describe PII --requirements";
  struct Options {
    bool list = false;
    std::string create, describe, update, del;
    std::vector<std::string> frameworks;
    bool encryption = false, requirements = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().BoolVar(&o->list, "list", "", false, "List all classifications");
  cmd->Flags().StringVar(&o->create, "create", "", "", "Create new classification");
  cmd->Flags().StringVar(&o->describe, "describe", "", "", "Describe classification");
  cmd->Flags().StringVar(&o->update, "update", "", "", "Update classification");
  cmd->Flags().StringVar(&o->del, "delete", "", "", "Delete classification");
  // Collects a list of framework names, empty by default, that is passed on unchanged.
  cmd->Flags().StringSliceVar(&o->frameworks, "frameworks", "", {}, "Compliance frameworks");
  cmd->Flags().BoolVar(&o->encryption, "encryption", "", false, "Show encryption config");
  cmd->Flags().BoolVar(&o->requirements, "requirements", "", false, "Show requirements");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // Only create, update and delete count as actions here. --describe, with or without
    // --encryption or --requirements, reads the recorded document.
    auto doc = recordedDocument(c, !(o->create + o->update + o->del).empty());
    if (!doc.ok()) return doc.error();
    return runGovernanceClassifications(logger, c.OutOrStdout(), *doc, o->list, o->create, o->describe,
                                        o->update, o->del, o->frameworks, o->encryption, o->requirements);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernancePermissionsCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("permissions");
  cmd->Short = "🔐 Classification-based permission management";
  cmd->Long =
      "Report the permissions the governance document records: the classifications\n"
      "each applies to, the actions it allows and its transformations. Grants are\n"
      "made through the project files and `quodra apply`, never here.\n"
      "\n"
      "Examples:\n"
      "  quodra governance permissions --list\n"
      "  quodra governance permissions --check alice@example.com\n"
      "  quodra governance permissions --list --check alice@example.com";
  struct Options {
    bool list = false;
    std::string create, grant, revoke, check;
    bool validate = false;
    std::string provider, classification;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().BoolVar(&o->list, "list", "", false, "List all permissions");
  cmd->Flags().StringVar(&o->create, "create", "", "", "Create new permission");
  cmd->Flags().StringVar(&o->grant, "grant", "", "", "Grant permission to user/role");
  cmd->Flags().StringVar(&o->revoke, "revoke", "", "", "Revoke permission");
  cmd->Flags().StringVar(&o->check, "check", "", "", "Check user permissions");
  cmd->Flags().BoolVar(&o->validate, "validate", "", false, "Validate permissions");
  cmd->Flags().StringVar(&o->provider, "provider", "", "", "Specific provider");
  cmd->Flags().StringVar(&o->classification, "classification", "", "", "Data classification");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // grant and revoke count as actions; --check does not. Checking a user therefore still loads
    // the document, although the answer printed for it is kNoAssignments whatever the document
    // holds.
    auto doc = recordedDocument(c, !(o->create + o->grant + o->revoke).empty());
    if (!doc.ok()) return doc.error();
    return runGovernancePermissions(logger, c.OutOrStdout(), *doc, o->list, o->create, o->grant, o->revoke,
                                    o->check, o->validate, o->provider, o->classification);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernanceRolesCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("roles");
  cmd->Short = "👥 Universal role hierarchy management";
  cmd->Long =
      "Report the roles the governance document records: their permissions and\n"
      "capabilities. Roles are assigned through the project files and identity\n"
      "providers, never here; user assignments are not recorded.\n"
      "\n"
      "Examples:\n"
      "  quodra governance roles --list\n"
      "  quodra governance roles --describe data_analyst\n"
      "  quodra governance roles --list --hierarchy";
  struct Options {
    bool list = false;
    std::string create, assign, unassign, describe;
    bool hierarchy = false, users = false;
    std::string provider;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().BoolVar(&o->list, "list", "", false, "List all roles");
  cmd->Flags().StringVar(&o->create, "create", "", "", "Create new role");
  cmd->Flags().StringVar(&o->assign, "assign", "", "", "Assign role to user");
  cmd->Flags().StringVar(&o->unassign, "unassign", "", "", "Unassign role from user");
  cmd->Flags().StringVar(&o->describe, "describe", "", "", "Describe role details");
  cmd->Flags().BoolVar(&o->hierarchy, "hierarchy", "", false, "Show role hierarchy");
  cmd->Flags().BoolVar(&o->users, "users", "", false, "Show role users");
  cmd->Flags().StringVar(&o->provider, "provider", "", "", "Provider-specific view");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // assign and unassign count as actions alongside create. --describe, --hierarchy and --users
    // read the document.
    auto doc = recordedDocument(c, !(o->create + o->assign + o->unassign).empty());
    if (!doc.ok()) return doc.error();
    return runGovernanceRoles(logger, c.OutOrStdout(), *doc, o->list, o->create, o->assign, o->unassign,
                              o->describe, o->hierarchy, o->users, o->provider);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernanceIdentityCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("identity");
  cmd->Short = "🆔 Identity provider and SSO management";
  cmd->Long =
      "Report the identity providers the governance document records: their type\n"
      "and status, their group-to-role mappings and a count of the active ones.\n"
      "Providers are configured through the project files, never here.\n"
      "\n"
      "Examples:\n"
      "  quodra governance identity --providers\n"
      "  quodra governance identity --mappings\n"
      "  quodra governance identity --status";
  struct Options {
    bool providers = false;
    std::string configure, test;
    bool sync = false, mappings = false, status = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().BoolVar(&o->providers, "providers", "", false, "List identity providers");
  cmd->Flags().StringVar(&o->configure, "configure", "", "", "Configure identity provider");
  cmd->Flags().StringVar(&o->test, "test", "", "", "Test identity provider");
  cmd->Flags().BoolVar(&o->sync, "sync", "", false, "Sync users and groups");
  cmd->Flags().BoolVar(&o->mappings, "mappings", "", false, "Show group mappings");
  cmd->Flags().BoolVar(&o->status, "status", "", false, "Show IdP status");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // --sync is a boolean, so it is or-ed in next to the concatenated string flags; any of the
    // three makes the run use an empty document.
    auto doc = recordedDocument(c, o->sync || !(o->configure + o->test).empty());
    if (!doc.ok()) return doc.error();
    return runGovernanceIdentity(logger, c.OutOrStdout(), *doc, o->providers, o->sync, o->mappings, o->status,
                                 o->configure, o->test);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernanceServiceAccountsCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("service-accounts");
  cmd->Short = "🤖 Service account lifecycle management";
  cmd->Long =
      "Report the service accounts the governance document records: their age,\n"
      "status and roles, the kinds of credentials each holds (never their values)\n"
      "and their restrictions. Accounts and credentials are managed through the\n"
      "project files, never here.\n"
      "\n"
      "Examples:\n"
      "  quodra governance service-accounts --list\n"
      "  quodra governance service-accounts --credentials\n"
      "  quodra governance service-accounts --restrictions";
  struct Options {
    bool list = false;
    std::string create, del, rotate;
    bool credentials = false;
    std::string roles;
    bool restrictions = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().BoolVar(&o->list, "list", "", false, "List service accounts");
  cmd->Flags().StringVar(&o->create, "create", "", "", "Create service account");
  cmd->Flags().StringVar(&o->del, "delete", "", "", "Delete service account");
  cmd->Flags().StringVar(&o->rotate, "rotate", "", "", "Rotate credentials");
  cmd->Flags().BoolVar(&o->credentials, "credentials", "", false, "Show credentials");
  cmd->Flags().StringVar(&o->roles, "roles", "", "", "Assign roles");
  cmd->Flags().BoolVar(&o->restrictions, "restrictions", "", false, "Show restrictions");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // The string flag --roles counts as an action alongside create, delete and rotate. The boolean
    // --credentials and --restrictions only pick report sections.
    auto doc = recordedDocument(c, !(o->create + o->del + o->rotate + o->roles).empty());
    if (!doc.ok()) return doc.error();
    // The current time is read here and passed in, so service-account ages are measured against
    // the moment the command runs.
    return runGovernanceServiceAccounts(logger, c.OutOrStdout(), *doc, base::Time::Now(), o->list, o->create,
                                        o->del, o->rotate, o->roles, o->credentials, o->restrictions);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernanceLineageCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("lineage");
  cmd->Short = "🌐 Data lineage and dependency tracking";
  cmd->Long =
      "Report data lineage from the graph `quodra scan lineage` stored in the state\n"
      "(or, when none is stored, one computed from the state's resources for this\n"
      "run): trace a resource both ways, list what it reads from and what reads\n"
      "from it, count what a change to it would affect. --graph writes the graph\n"
      "as ./data-lineage-graph.json or, with --format graphviz, as DOT; --export\n"
      "json writes lineage-export-YYYYMMDD-HHMMSS.json. A resource is named by its\n"
      "node id or by its name.\n"
      "\n"
      "Examples:\n"
      "  quodra governance lineage --trace customers\n"
      "  quodra governance lineage --upstream customer_orders --downstream customers\n"
      "  quodra governance lineage --impact customers\n"
      "  quodra governance lineage --graph --format graphviz\n"
      "  quodra governance lineage --export json";
  struct Options {
    std::string trace;
    bool graph = false;
    std::string upstream, downstream, impact, exportFormat, format;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().StringVar(&o->trace, "trace", "", "", "Trace data lineage for resource");
  cmd->Flags().BoolVar(&o->graph, "graph", "", false, "Generate lineage graph");
  cmd->Flags().StringVar(&o->upstream, "upstream", "", "", "Show upstream dependencies");
  cmd->Flags().StringVar(&o->downstream, "downstream", "", "", "Show downstream dependencies");
  cmd->Flags().StringVar(&o->impact, "impact", "", "", "Analyze change impact");
  cmd->Flags().StringVar(&o->exportFormat, "export", "", "", "Export lineage data");
  // Defaults to "json"; only the lineage report interprets the value.
  cmd->Flags().StringVar(&o->format, "format", "", "json", "Output format (json, graphviz, svg)");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    // facts and lineage start empty and stay empty unless a report flag asks for something.
    // --format alone loads nothing and still reaches runGovernanceLineage.
    enterprise::ComplianceFacts facts;
    LineageSource lineage;
    if (o->graph || !(o->trace + o->upstream + o->downstream + o->impact + o->exportFormat).empty()) {
      auto loaded = enterprise::LoadComplianceFacts(c.Context());
      if (!loaded.ok()) return loaded.error();
      facts = std::move(loaded).value();
      // The lineage source is built from the facts just loaded, so it must come after the load.
      lineage = LoadLineageSource(facts, logger);
    }
    // Gets the current time along with the possibly empty facts and lineage.
    return runGovernanceLineage(logger, c.OutOrStdout(), facts, lineage, base::Time::Now(), o->trace, o->upstream,
                                o->downstream, o->impact, o->exportFormat, o->format, o->graph);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernancePoliciesCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("policies");
  cmd->Short = "📋 Policy management and enforcement";
  cmd->Long =
      "Report the encryption policies and permission sets the governance document\n"
      "records, and evaluate the policy quodra checks, pii_encryption_required,\n"
      "over the PII scan stored by `quodra scan pii`. Nothing is remediated:\n"
      "--enforce ends with exit status 1 while violations remain, unless --dry-run.\n"
      "\n"
      "Examples:\n"
      "  quodra governance policies --list\n"
      "  quodra governance policies --list --builtin --custom\n"
      "  quodra governance policies --enforce --dry-run\n"
      "  quodra governance policies --validate gdpr_encryption";
  struct Options {
    bool list = false;
    std::string create;
    bool enforce = false;
    std::string validate, test;
    bool builtin = false, custom = false, dryRun = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().BoolVar(&o->list, "list", "", false, "List all policies");
  cmd->Flags().StringVar(&o->create, "create", "", "", "Create new policy");
  cmd->Flags().BoolVar(&o->enforce, "enforce", "", false, "Enforce policies");
  cmd->Flags().StringVar(&o->validate, "validate", "", "", "Validate policy");
  cmd->Flags().StringVar(&o->test, "test", "", "", "Test policy against change");
  cmd->Flags().BoolVar(&o->builtin, "builtin", "", false, "Show built-in policies");
  cmd->Flags().BoolVar(&o->custom, "custom", "", false, "Show custom policies");
  cmd->Flags().BoolVar(&o->dryRun, "dry-run", "", false, "Dry run mode");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    enterprise::ComplianceFacts facts;
    // Facts are loaded only when neither --create nor --test is given. Those two requests reach
    // runGovernancePolicies with empty facts and never read the state.
    if ((o->create + o->test).empty()) {
      auto loaded = enterprise::LoadComplianceFacts(c.Context());
      if (!loaded.ok()) return loaded.error();
      facts = std::move(loaded).value();
    }
    return runGovernancePolicies(logger, c.OutOrStdout(), facts, o->list, o->create, o->validate, o->test,
                                 o->enforce, o->builtin, o->custom, o->dryRun);
  };
  return cmd;
}

std::unique_ptr<Command> NewGovernanceDiscoveryCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("discovery");
  cmd->Short = "🔍 Automated schema and PII discovery";
  cmd->Long =
      "Report what has been discovered about the project's data: ORM models in the\n"
      "working directory, the tables the state records, the PII findings\n"
      "`quodra scan pii` stored, the lineage graph's relationships, and the\n"
      "classifications those findings suggest (nothing is applied). --scan names\n"
      "a provider, or all; without it only the title prints.\n"
      "\n"
      "Examples:\n"
      "  quodra governance discovery --scan all --orms --schemas\n"
      "  quodra governance discovery --scan all --pii --confidence 0.9\n"
      "  quodra governance discovery --scan sqlite --lineage --classify";
  struct Options {
    std::string scan;
    bool orms = false, schemas = false, pii = false, lineage = false, classify = false;
    // The default of 0.7 is set both here and as the flag's default below; the two must agree.
    double confidence = 0.7;
    std::vector<std::string> providers;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().StringVar(&o->scan, "scan", "", "", "Scan target (provider or 'all')");
  cmd->Flags().BoolVar(&o->orms, "orms", "", false, "Scan ORM models");
  cmd->Flags().BoolVar(&o->schemas, "schemas", "", false, "Scan database schemas");
  cmd->Flags().BoolVar(&o->pii, "pii", "", false, "PII detection");
  cmd->Flags().BoolVar(&o->lineage, "lineage", "", false, "Discover lineage");
  cmd->Flags().BoolVar(&o->classify, "classify", "", false, "Auto-classify data");
  cmd->Flags().DoubleVar(&o->confidence, "confidence", "", 0.7, "Classification confidence threshold");
  cmd->Flags().StringSliceVar(&o->providers, "providers", "", {}, "Specific providers to scan");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    enterprise::ComplianceFacts facts;
    LineageSource lineage;
    Discovery found;
    // Without --scan nothing is loaded or discovered, and the empty facts, lineage and discovery
    // are passed on.
    if (!o->scan.empty()) {
      // --orms alone does not need the compliance facts; --schemas, --pii, --lineage and
      // --classify do.
      if (o->schemas || o->pii || o->lineage || o->classify) {
        auto loaded = enterprise::LoadComplianceFacts(c.Context());
        if (!loaded.ok()) return loaded.error();
        facts = std::move(loaded).value();
      }
      // --lineage is part of the condition above, so the facts have always been loaded by the time
      // the lineage source is built from them.
      if (o->lineage) lineage = LoadLineageSource(facts, logger);
      // ORM models are looked for starting at the working directory ".", without using the facts.
      if (o->orms) found = discoverORMSchemas(c.Context(), ".", "");
    }
    // --providers and --confidence are passed on unchanged; their meaning is up to
    // runGovernanceDiscovery.
    return runGovernanceDiscovery(logger, c.OutOrStdout(), facts, lineage, found, o->scan, o->orms, o->schemas,
                                  o->pii, o->lineage, o->classify, o->providers, o->confidence);
  };
  return cmd;
}

// Registers the nine report subcommands on `group` in this order, all sharing the same logger
// pointer.
void AddGovernanceReportCommands(Command& group, log::RunLogger* logger) {
  group.AddCommand(NewGovernanceObjectsCommand(logger));
  group.AddCommand(NewGovernanceClassificationsCommand(logger));
  group.AddCommand(NewGovernancePermissionsCommand(logger));
  group.AddCommand(NewGovernanceRolesCommand(logger));
  group.AddCommand(NewGovernanceIdentityCommand(logger));
  group.AddCommand(NewGovernanceServiceAccountsCommand(logger));
  group.AddCommand(NewGovernanceLineageCommand(logger));
  group.AddCommand(NewGovernancePoliciesCommand(logger));
  group.AddCommand(NewGovernanceDiscoveryCommand(logger));
}

}  // namespace quodra::cli::governance
