// The `security` command tree: the group itself with `encryption`, `keys`,
// `compliance` (compliance_command.h) and `emergency`.
#pragma once

#include <memory>

#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::enterprise {

// `security`, a group without a run function of its own.
std::unique_ptr<platform::cli::Command> NewSecurityCommand(log::RunLogger* logger);

// `security encryption` with `status` (unguarded), `validate` (exactly one
// argument, the table; read level, write with --fix without --dry-run) and
// `test-derivation` (read level).
std::unique_ptr<platform::cli::Command> NewSecurityEncryptionCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewEncryptionStatusCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewEncryptionValidateCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewEncryptionTestDerivationCommand(log::RunLogger* logger);

// `security emergency` with `web`, unguarded.
std::unique_ptr<platform::cli::Command> NewSecurityEmergencyCommand(log::RunLogger* logger);

// `security keys` with `init`, `database-sources`, `derive-status`,
// `rotate` and `audit`.
std::unique_ptr<platform::cli::Command> NewSecurityKeysCommand(log::RunLogger* logger);

// The five commands. Every one but `init` is guarded by the authentication
// check, with a key manager for the key state file in GetDefaultStateDir().
std::unique_ptr<platform::cli::Command> NewKeysInitCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewKeysDatabaseSourcesCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewKeysDeriveStatusCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewKeysRotateCommand(log::RunLogger* logger);
std::unique_ptr<platform::cli::Command> NewKeysAuditCommand(log::RunLogger* logger);

}  // namespace quodra::cli::enterprise
