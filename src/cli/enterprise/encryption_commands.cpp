// `security encryption` with status, validate and test-derivation, and
// `security emergency` with web.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cli/enterprise/auth_hook.h"
#include "cli/enterprise/encryption_reports.h"
#include "cli/enterprise/report_support.h"
#include "cli/enterprise/security_command.h"

namespace quodra::cli::enterprise {

using platform::cli::Command;

namespace {

// The hosted web application's emergency page and the support contact.
// This build knows neither, and says so rather than naming made-up ones.
constexpr char kEmergencyPageURL[] = "";
constexpr char kSupportContact[] = "";

// Returns the value unchanged, or a fixed note when it is empty, so help and output never show a
// blank where a page or contact would go.
std::string OrNotConfigured(std::string_view value) {
  return value.empty() ? "(not configured in this build)" : std::string(value);
}

}  // namespace

// The parent only groups the three subcommands and has no Run of its own; each child receives the
// same logger.
std::unique_ptr<Command> NewSecurityEncryptionCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("encryption");
  cmd->Short = "Database native encryption management";
  cmd->Long =
      "Manage database-native encryption settings and policies.\n"
      "\n"
      "Examples:\n"
      "  quodra security encryption status\n"
      "  quodra security encryption validate customers\n"
      "  quodra security encryption test-derivation";
  cmd->AddCommand(NewEncryptionStatusCommand(logger));
  cmd->AddCommand(NewEncryptionValidateCommand(logger));
  cmd->AddCommand(NewEncryptionTestDerivationCommand(logger));
  return cmd;
}

// The logger is not used here, and unlike validate and test-derivation no authorization
// requirement is attached.
std::unique_ptr<Command> NewEncryptionStatusCommand(log::RunLogger* /*logger*/) {
  auto cmd = std::make_unique<Command>("status");
  cmd->Short = "Show database native + derived encryption status";
  cmd->Long =
      "Show the encryption status across all providers and assets:\n"
      "  • Database-native encryption capabilities and status\n"
      "  • Key derivation configuration and health\n"
      "  • Encryption policy compliance\n"
      "  • Performance impact metrics\n"
      "  • FIPS compliance status\n"
      "\n"
      "What quodra knows is the encryption flag the stored PII scan (quodra scan pii)\n"
      "recorded for each PII column; everything else is reported as not checked.\n"
      "\n"
      "Examples:\n"
      "  quodra security encryption status\n"
      "  quodra security encryption status --provider postgres\n"
      "  quodra security encryption status --asset customer_pii";
  struct Options {
    std::string output = "table";
    std::string provider;
    std::string asset;
  };
  // The options live behind a shared_ptr. The flag bindings hold pointers to its fields and the
  // Run lambda copies the pointer, so both see the same parsed values after this builder returns.
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->provider, "provider", "", "", "Filter by provider type (postgres, mysql, etc.)");
  cmd->Flags().StringVar(&opts->asset, "asset", "", "", "Filter by asset name");
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    // The facts are loaded on every run, and a load failure becomes the command's error before
    // anything is printed.
    auto facts = LoadComplianceFacts(c.Context());
    if (!facts.ok()) return facts.error();
    const auto status = getEncryptionStatus(*facts, base::Time::NowUTC());
    // JSON output returns the writer's error. The table writer cannot fail and is told whether a
    // scan is stored.
    if (IsJSON(opts->output)) return outputEncryptionStatusJSON(c.OutOrStdout(), status);
    outputEncryptionStatusTable(c.OutOrStdout(), status, facts->HasScan());
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> NewEncryptionValidateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("validate");
  cmd->Short = "Validate database encryption + key derivation";
  cmd->Long =
      "Validate the encryption of a data asset (a table the stored PII scan found):\n"
      "  • Database-native encryption status\n"
      "  • Key derivation health and accessibility\n"
      "  • Algorithm compliance\n"
      "  • Performance impact\n"
      "  • Security vulnerability scan\n"
      "\n"
      "An issue is a PII column the stored PII scan recorded as unencrypted. --fix\n"
      "lists the fix each issue needs; quodra applies none, and without --dry-run\n"
      "the command fails when an issue was found.\n"
      "\n"
      "Examples:\n"
      "  quodra security encryption validate customer_pii\n"
      "  quodra security encryption validate customer_pii --fix\n"
      "  quodra security encryption validate customer_pii --dry-run --fix";
  // Requires exactly one positional argument, the asset name, read below as args[0].
  cmd->Args = platform::cli::ExactArgs(1);
  struct Options {
    std::string output = "table";
    bool fix = false;
    bool dryRun = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().BoolVar(&opts->fix, "fix", "", false, "Attempt to auto-fix encryption issues");
  cmd->Flags().BoolVar(&opts->dryRun, "dry-run", "", false, "Show what would be fixed without making changes");
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) -> base::Error {
    auto facts = LoadComplianceFacts(c.Context());
    if (!facts.ok()) return facts.error();
    auto result = validateEncryption(*facts, args[0], opts->fix, opts->dryRun, base::Time::NowUTC());
    // An error from validateEncryption ends the run before any output.
    if (!result.ok()) return result.error();
    if (IsJSON(opts->output)) {
      QUODRA_RETURN_IF_ERROR(outputEncryptionValidationJSON(c.OutOrStdout(), *result));
    } else {
      outputEncryptionValidationTable(c.OutOrStdout(), *result, facts->HasScan());
    }
    // The report is printed first. The command then fails only for --fix without --dry-run when at
    // least one issue remains, so a real fix request never exits successfully with open issues;
    // three issues give "(3 issue(s) remain)".
    if (opts->fix && !opts->dryRun && !result->Issues.empty()) {
      return base::Error::Format("no fix was applied to {}: quodra runs no encryption fixes ({} issue(s) remain)",
                                 args[0], result->Issues.size());
    }
    return {};
  };
  // The level is chosen per invocation from the parsed flags, so the lambda must run after
  // parsing. Only --fix without --dry-run asks for write access; plain validation and dry runs
  // need read.
  RequireAuthForCommand(
      *cmd, "encryption.validate",
      [opts](const Command&) { return opts->fix && !opts->dryRun ? AuthLevel::kWrite : AuthLevel::kRead; },
      NewGuardManager(logger));
  return cmd;
}

std::unique_ptr<Command> NewEncryptionTestDerivationCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("test-derivation");
  cmd->Short = "Test database-native key derivation performance and security";
  cmd->Long =
      "Test key derivation across database providers:\n"
      "  • Performance benchmarking\n"
      "  • FIPS 140-2 compliance validation\n"
      "  • Cross-provider compatibility\n"
      "  • Memory protection\n"
      "  • SQL injection protection\n"
      "\n"
      "No key derivation is configured in quodra, so there is nothing to test yet.\n"
      "\n"
      "Examples:\n"
      "  quodra security encryption test-derivation\n"
      "  quodra security encryption test-derivation --provider postgres\n"
      "  quodra security encryption test-derivation --asset customer_pii\n"
      "  quodra security encryption test-derivation --benchmark";
  struct Options {
    std::string output = "table";
    std::string provider;
    std::string asset;
    std::string testData;
    bool benchmark = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->provider, "provider", "", "", "Test specific provider type");
  cmd->Flags().StringVar(&opts->asset, "asset", "", "", "Test derivation for specific asset");
  cmd->Flags().StringVar(&opts->testData, "test-data", "", "", "Custom test data (defaults to secure random)");
  cmd->Flags().BoolVar(&opts->benchmark, "benchmark", "", false, "Run performance benchmarking");
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    // testKeyDerivation receives only the current time; apart from --output, none of the flags
    // reach it.
    const auto result = testKeyDerivation(base::Time::NowUTC());
    if (IsJSON(opts->output)) return outputDerivationTestJSON(c.OutOrStdout(), result);
    outputDerivationTestTable(c.OutOrStdout(), result);
    return {};
  };
  // A fixed read level, independent of the flags.
  RequireAuthForCommand(*cmd, "encryption.test-derivation", AuthLevel::kRead, NewGuardManager(logger));
  return cmd;
}

// The parent holds the single web subcommand, and neither has an authorization requirement.
std::unique_ptr<Command> NewSecurityEmergencyCommand(log::RunLogger* /*logger*/) {
  auto cmd = std::make_unique<Command>("emergency");
  cmd->Short = "Emergency data recovery and security operations";
  cmd->Long =
      "Emergency operations for data recovery and security incidents.\n"
      "\n"
      "Examples:\n"
      "  quodra security emergency web";
  auto web = std::make_unique<Command>("web");
  web->Short = "Open CorvelStrand web application for emergency operations";
  // The help text is built once at construction by concatenation and ends with the page address or
  // the not-configured note.
  web->Long =
      "Emergency operations are now available in the CorvelStrand web application, which\n"
      "provides:\n"
      "  • Emergency decrypt operations\n"
      "  • Key recovery procedures\n"
      "  • Emergency access controls\n"
      "  • Incident audit trails\n"
      "  • Security validation tools\n"
      "\n"
      "Emergency page: " +
      OrNotConfigured(kEmergencyPageURL);
  // Only prints the notice, the page and the contact, each through OrNotConfigured, and always
  // returns success.
  web->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    std::ostream& out = c.OutOrStdout();
    fmt::print(out, "🚨 Emergency operations are now available in the CorvelStrand web application.\n");
    fmt::print(out, "   Visit: {}\n", OrNotConfigured(kEmergencyPageURL));
    fmt::print(out, "\n");
    fmt::print(out, "💡 For immediate assistance, contact {}\n", OrNotConfigured(kSupportContact));
    return {};
  };
  cmd->AddCommand(std::move(web));
  return cmd;
}

}  // namespace quodra::cli::enterprise
