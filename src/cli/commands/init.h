// The `init` command: prepares an existing project directory. It finds the
// provider types the project's .qd files declare, installs them from the
// provider registry through the project's installer (which writes
// .quodra.lock.json), launches each installed provider once to check that
// it answers, and creates the workspace directories .quodra and
// .quodra/providers.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewInitCommand(log::RunLogger* logger);

struct InitOptions {
  std::string Backend;  // only logged and printed
  std::vector<std::string> VarFiles;  // only counted
  std::vector<std::string> Vars;      // only counted
  bool DownloadProviders = true;
  bool SkipProviderDownload = false;
  std::string ProviderVersion = "latest";
  // Accepted and without effect.
  bool Upgrade = false;
  bool Reconfigure = false;
  bool GetUpgrade = false;
  std::string Lockfile = ".quodra.lock.json";
};

// The whole run in the working directory; the installer's progress lines
// and the success text go to `out`. Errors are wrapped with the step that
// failed ("failed to initialize providers: ...", "provider validation
// failed: ...", ...).
base::Error runInitCommand(log::RunLogger* logger, std::ostream& out, const InitOptions& options);

// The provider names declared in one file: for every line that, trimmed,
// starts with "provider " and holds a "{", the text between its first two
// double quotes (nothing when it has fewer than two). "failed to read file
// NAME: CAUSE" when the file cannot be read.
base::Result<std::vector<std::string>> parseProvidersFromFile(const std::string& file);

}  // namespace quodra::cli::commands
