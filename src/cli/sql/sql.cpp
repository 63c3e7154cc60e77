/*
 * Assembles the `sql` parent command. It carries only help text and registers the six subcommands
 * built by their factory functions, so a new SQL subcommand has to be added to this group to be
 * reachable.
 */
#include "cli/sql/sql.h"

namespace quodra::cli::sql {

// Each call builds fresh subcommand objects from their factories and attaches them to a new
// parent.
std::unique_ptr<platform::cli::Command> NewSQLCommand() {
  auto cmd = std::make_unique<platform::cli::Command>("sql");
  cmd->Short = "SQL development and management commands";
  cmd->Long =
      "Work with the SQL files of a project: views, procedures, functions, tests\n"
      "and macros, each with optional YAML front matter.\n\n"
      "Capabilities:\n"
      "- Validation of SQL files, their metadata and resource references\n"
      "  such as ${postgres_table.users}\n"
      "- Preview of SQL with interpolated resource references per environment\n"
      "- Execution in dependency order\n"
      "- Formatting in one consistent style\n\n"
      "Examples:\n"
      "  quodra sql validate\n"
      "  quodra sql render views/daily_sales.sql -e staging\n"
      "  quodra sql run --environment dev\n"
      "  quodra sql fmt --check";
  // Added in the group's order: validate, render, run, fmt, lineage, refresh.
  cmd->AddCommand(NewSQLValidateCommand());
  cmd->AddCommand(NewSQLRenderCommand());
  cmd->AddCommand(NewSQLRunCommand());
  cmd->AddCommand(NewSQLFmtCommand());
  cmd->AddCommand(NewSQLLineageCommand());
  cmd->AddCommand(NewSQLRefreshCommand());
  return cmd;
}

}  // namespace quodra::cli::sql
