// The `policy` group: `status` shows how policy checks are configured and
// `test` sends one check to the policy service.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

// `policy`, a group without a run function, holding `status` and `test`.
std::unique_ptr<platform::cli::Command> NewPolicyCommand(log::RunLogger* logger);

// `policy test`: one check of --operation on a test resource of type
// --resource in --environment. An answer of the service (allowed or blocked)
// and the disabled case without a key succeed; a check that failed (the
// service unreachable, refusing the key, an error status, an unreadable
// reply, no usable address) is printed and is the command's error.
std::unique_ptr<platform::cli::Command> NewPolicyTestCommand(log::RunLogger* logger);

}  // namespace quodra::cli::commands
