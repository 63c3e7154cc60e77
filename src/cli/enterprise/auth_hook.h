// Guarding a command with the authentication check of the key manager.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/enterprise/key_manager.h"
#include "cli/enterprise/key_state.h"
#include "platform/cli/command.h"

namespace quodra::cli::enterprise {

// The level a command requires, given its parsed flags.
using AuthLevelRule = std::function<AuthLevel(const platform::cli::Command& cmd)>;

// Installs the check as `cmd`'s PreRun hook (it runs after the argument rule
// and flag parsing, before Run): RequireAuth(operation, level) on `manager`,
// whose error is the command's error; after a successful check the PreRun
// hook the command had before runs, if any. Appends the security line to the
// long help, naming the required level. Level none changes nothing. Call it
// after the command's flags are defined, while the tree is being built.
void RequireAuthForCommand(platform::cli::Command& cmd, std::string operation, AuthLevel level,
                           std::shared_ptr<KeyManager> manager);

// The same with the level given by `rule` over the flags as parsed; the help
// line names the level the rule gives with every flag at its default (the
// flags are not parsed yet when this is called).
void RequireAuthForCommand(platform::cli::Command& cmd, std::string operation, AuthLevelRule rule,
                           std::shared_ptr<KeyManager> manager);

}  // namespace quodra::cli::enterprise
