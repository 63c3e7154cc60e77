/*
 * Assembles the `security` command tree. NewSecurityCommand creates the group and attaches four
 * subgroups, one of them the `keys` group that NewSecurityKeysCommand fills with five subcommands.
 * The same logger pointer is handed to every constructor, so all commands in the tree log to one
 * run logger.
 */
#include "cli/enterprise/security_command.h"

#include "cli/enterprise/compliance_command.h"

namespace quodra::cli::enterprise {

using platform::cli::Command;

// Only sets the help texts and children; the group has no run function of its own.
std::unique_ptr<Command> NewSecurityCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("security");
  cmd->Short = "Security, encryption, and compliance management";
  cmd->Long =
      "Consolidated security command for encryption, keys, compliance and emergency operations.\n"
      "\n"
      "This command provides:\n"
      "  • Database-native encryption management\n"
      "  • Key management with Ed25519 authentication\n"
      "  • Compliance reporting and automated scanning\n"
      "  • Emergency data recovery and security operations\n"
      "\n"
      "Examples:\n"
      "  quodra security encryption status\n"
      "  quodra security keys init\n"
      "  quodra security keys audit --days 7\n"
      "  quodra security compliance report -o json\n"
      "  quodra security emergency web";
  // Subcommands are attached in this order under `security`.
  cmd->AddCommand(NewSecurityEncryptionCommand(logger));
  cmd->AddCommand(NewSecurityKeysCommand(logger));
  cmd->AddCommand(NewSecurityComplianceCommand(logger));
  cmd->AddCommand(NewSecurityEmergencyCommand(logger));
  return cmd;
}

std::unique_ptr<Command> NewSecurityKeysCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("keys");
  cmd->Short = "Secure key management with Ed25519 authentication";
  cmd->Long =
      "Manage encryption keys using database-native key derivation.\n"
      "\n"
      "Examples:\n"
      "  quodra security keys init\n"
      "  quodra security keys database-sources\n"
      "  quodra security keys derive-status --detailed\n"
      "  quodra security keys rotate --asset customer_pii --reason \"Scheduled rotation\"\n"
      "  quodra security keys audit --days 90";
  // `init` is attached first, followed by the four guarded key commands.
  cmd->AddCommand(NewKeysInitCommand(logger));
  cmd->AddCommand(NewKeysDatabaseSourcesCommand(logger));
  cmd->AddCommand(NewKeysDeriveStatusCommand(logger));
  cmd->AddCommand(NewKeysRotateCommand(logger));
  cmd->AddCommand(NewKeysAuditCommand(logger));
  return cmd;
}

}  // namespace quodra::cli::enterprise
