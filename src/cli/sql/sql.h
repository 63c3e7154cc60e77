// The `sql` command group: the SQL-file workflow (validate, render, fmt,
// lineage). Its commands read the SQL files of the working directory, need
// no configuration file and log through the default component logger.
#pragma once

#include <memory>

#include "platform/cli/command.h"

namespace quodra::cli::sql {

std::unique_ptr<platform::cli::Command> NewSQLCommand();

std::unique_ptr<platform::cli::Command> NewSQLValidateCommand();
std::unique_ptr<platform::cli::Command> NewSQLRenderCommand();
std::unique_ptr<platform::cli::Command> NewSQLRunCommand();
std::unique_ptr<platform::cli::Command> NewSQLFmtCommand();
std::unique_ptr<platform::cli::Command> NewSQLLineageCommand();
std::unique_ptr<platform::cli::Command> NewSQLRefreshCommand();

}  // namespace quodra::cli::sql
