/*
 * Builds the `scan` command group, a parent whose own run only prints its help, with the quick,
 * pii, costs, lineage and database scanners attached as subcommands. Every scanner factory is
 * handed the same logger pointer, and the database scanner comes from the governance package
 * rather than this one.
 */
#include "cli/commands/scan.h"

#include "cli/commands/scan_costs.h"
#include "cli/commands/scan_lineage.h"
#include "cli/commands/scan_pii.h"
#include "cli/commands/scan_quick.h"
#include "cli/governance/scan_database.h"

namespace quodra::cli::commands {

namespace {

// The long help text shown by `scan --help` and by a bare `scan`, listing the five scanners
// attached below.
constexpr char kScanLong[] =
    "Lightweight scanners that enrich the state file for web analytics.\n\n"
    "The scanners are fast and focused: each reads the current state file and\n"
    "stores its results back into it, where the web application reads them.\n\n"
    "Scanners:\n"
    "  quick    Fast resource discovery and basic enumeration\n"
    "  pii      PII columns across all databases in the state\n"
    "  costs    Resource costs and optimization opportunities\n"
    "  lineage  Data lineage graph across providers\n"
    "  database Metadata of one SQL database";

}  // namespace

std::unique_ptr<platform::cli::Command> NewScanCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("scan");
  cmd->Short = "Lightweight scanners that enrich state file for web analytics";
  cmd->Long = kScanLong;
  // Arguments are ignored, and the command's error is whatever Help returns, so a bare `scan`
  // succeeds after printing its help.
  cmd->Run = [](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    return c.Help();
  };
  cmd->AddCommand(NewScanQuickCommand(logger));
  cmd->AddCommand(NewScanPIICommand(logger));
  cmd->AddCommand(NewScanCostsCommand(logger));
  cmd->AddCommand(NewScanLineageCommand(logger));
  cmd->AddCommand(governance::NewScanDatabaseCommand(logger));
  return cmd;
}

}  // namespace quodra::cli::commands
