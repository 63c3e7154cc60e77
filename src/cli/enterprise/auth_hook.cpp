/*
 * Wraps a command's PreRun so that it first demands authentication, and appends a notice of the
 * level to its long help. The fixed-level overload turns its level into a rule for the rule-based
 * one.
 */
#include "cli/enterprise/auth_hook.h"

#include <fmt/format.h>

namespace quodra::cli::enterprise {

using platform::cli::Command;

void RequireAuthForCommand(Command& cmd, std::string operation, AuthLevel level,
                           std::shared_ptr<KeyManager> manager) {
  // No level means no wrapping and no help notice.
  if (level == AuthLevel::kNone) return;
  RequireAuthForCommand(
      cmd, std::move(operation), [level](const Command&) { return level; }, std::move(manager));
}

void RequireAuthForCommand(Command& cmd, std::string operation, AuthLevelRule rule,
                           std::shared_ptr<KeyManager> manager) {
  // The help text uses the level the rule gives for cmd at setup; the check asks the rule again
  // for the command actually run.
  const AuthLevel shown = rule(cmd);
  platform::cli::RunFunc earlier = std::move(cmd.PreRun);
  cmd.PreRun = [operation = std::move(operation), rule = std::move(rule),
                manager = std::move(manager), earlier = std::move(earlier)](
                   Command& c, const std::vector<std::string>& args) -> base::Error {
    // Authentication runs before any earlier PreRun, which is skipped when it fails.
    QUODRA_RETURN_IF_ERROR(manager->RequireAuth(operation, rule(c)));
    if (earlier) return earlier(c, args);
    return {};
  };
  if (!cmd.Long.empty()) cmd.Long += "\n\n";
  cmd.Long += fmt::format(
      "🔐 Security: This command requires {}-level authentication.\n"
      "Set QUODRA_PRIVATE_KEY environment variable with your Ed25519 private key.",
      AuthLevelName(shown));
}

}  // namespace quodra::cli::enterprise
