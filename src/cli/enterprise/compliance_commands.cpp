// The `compliance` group and its four commands.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cli/enterprise/auth_hook.h"
#include "cli/enterprise/compliance_command.h"
#include "cli/enterprise/compliance_reports.h"
#include "cli/enterprise/report_support.h"
#include "cli/version_info.h"

namespace quodra::cli::enterprise {

using platform::cli::Command;

namespace {

// Builds new report, scan, validate and export commands on each call, so the top-level
// `compliance` group and `security compliance` each own a separate subtree with separate flag
// storage and separate key managers.
void AddComplianceCommands(Command& group, log::RunLogger* logger) {
  group.AddCommand(NewComplianceReportCommand(logger));
  group.AddCommand(NewComplianceScanCommand(logger));
  group.AddCommand(NewComplianceValidateCommand(logger));
  group.AddCommand(NewComplianceExportCommand(logger));
}

}  // namespace

// The group sets no Run and installs no authentication check itself; only the four leaf commands
// added below are guarded.
std::unique_ptr<Command> NewComplianceCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("compliance");
  cmd->Short = "Compliance reporting and automated scanning";
  cmd->Long =
      "Report on the compliance of data assets with data protection frameworks:\n"
      "  • PCI DSS (Payment Card Industry Data Security Standard)\n"
      "  • HIPAA (Health Insurance Portability and Accountability Act)\n"
      "  • SOX (Sarbanes-Oxley Act)\n"
      "  • GDPR (General Data Protection Regulation)\n"
      "  • CCPA (California Consumer Privacy Act)\n"
      "  • NIST Cybersecurity Framework\n"
      "\n"
      "The reports stand on the PII scan stored in the state (quodra scan pii) and\n"
      "the governance document: the control checked is that every PII column found\n"
      "is encrypted. Everything else is reported as not checked.\n"
      "\n"
      "Compliance operations require authentication to protect sensitive audit data.";
  AddComplianceCommands(*cmd, logger);
  return cmd;
}

// Holds the same four children as the top-level group and differs only in the long help, whose
// examples use the `security compliance` path.
std::unique_ptr<Command> NewSecurityComplianceCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("compliance");
  cmd->Short = "Compliance reporting and automated scanning";
  cmd->Long =
      "Manage compliance with various data protection frameworks.\n"
      "\n"
      "Examples:\n"
      "  quodra security compliance report\n"
      "  quodra security compliance scan --severity critical\n"
      "  quodra security compliance validate --framework GDPR\n"
      "  quodra security compliance export --format csv --file compliance.csv";
  AddComplianceCommands(*cmd, logger);
  return cmd;
}

std::unique_ptr<Command> NewComplianceReportCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("report");
  cmd->Short = "Generate comprehensive compliance report";
  cmd->Long =
      "Generate a compliance report over the data assets the stored PII scan found:\n"
      "per asset the frameworks its PII touches and whether every PII column is\n"
      "encrypted, per framework the encryption controls passed, the violations by\n"
      "severity and a recommendation per unencrypted column.\n"
      "\n"
      "Examples:\n"
      "  quodra compliance report\n"
      "  quodra compliance report --framework PCI_DSS\n"
      "  quodra compliance report --asset customer_pii\n"
      "  quodra compliance report --detailed --encryption";
  // The flag values live in a heap-allocated Options that is shared by the flag bindings and the
  // Run lambda. This keeps the pointers given to StringVar and BoolVar valid after this function
  // returns, and lets Run read what the parser wrote into them.
  struct Options {
    std::string output = "table";
    std::string framework;
    std::string asset;
    bool detailed = false;
    bool encryption = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->framework, "framework", "", "",
                         "Specific framework (PCI_DSS, HIPAA, SOX, GDPR, CCPA, NIST)");
  cmd->Flags().StringVar(&opts->asset, "asset", "", "", "Generate report for specific asset");
  cmd->Flags().BoolVar(&opts->detailed, "detailed", "", false, "Include detailed implementation analysis");
  cmd->Flags().BoolVar(&opts->encryption, "encryption", "", false, "Include encryption compliance evidence");
  // Loads the facts again on every run, so the report reflects the state as it is when the command
  // executes. A load failure ends the command with that error before anything is printed. The JSON
  // path returns the writer's error; the table path always succeeds and passes HasScan so that the
  // text form adds the no-scan line.
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    auto facts = LoadComplianceFacts(c.Context());
    if (!facts.ok()) return facts.error();
    const auto report = generateComplianceReport(*facts, opts->framework, base::Time::NowUTC());
    if (IsJSON(opts->output)) return outputComplianceReportJSON(c.OutOrStdout(), report);
    outputComplianceReportTable(c.OutOrStdout(), report, facts->HasScan());
    return {};
  };
  // The check runs as the PreRun hook at read level under the operation name "compliance.report";
  // NewGuardManager(logger) gives this command a key manager of its own.
  RequireAuthForCommand(*cmd, "compliance.report", AuthLevel::kRead, NewGuardManager(logger));
  return cmd;
}

std::unique_ptr<Command> NewComplianceScanCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("scan");
  cmd->Short = "Scan for compliance violations and risks";
  cmd->Long =
      "List the compliance violations the stored PII scan shows: every PII column\n"
      "stored unencrypted, graded by its PII type, with counts by severity and the\n"
      "scan's coverage.\n"
      "\n"
      "Examples:\n"
      "  quodra compliance scan\n"
      "  quodra compliance scan --framework GDPR\n"
      "  quodra compliance scan --severity critical\n"
      "  quodra compliance scan --fixable";
  struct Options {
    std::string output = "table";
    std::string framework;
    std::string severity;
    bool fixable = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->framework, "framework", "", "", "Specific framework to scan");
  cmd->Flags().StringVar(&opts->severity, "severity", "", "", "Filter by severity (critical, high, medium, low)");
  cmd->Flags().BoolVar(&opts->fixable, "fixable", "", false, "Show only violations with available auto-fixes");
  // Passes the framework, severity and fixable filters through unchanged; the filtering and
  // grading happen in performComplianceScan, not here.
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    auto facts = LoadComplianceFacts(c.Context());
    if (!facts.ok()) return facts.error();
    const auto result =
        performComplianceScan(*facts, opts->framework, opts->severity, opts->fixable, base::Time::Now());
    if (IsJSON(opts->output)) return outputComplianceScanJSON(c.OutOrStdout(), result);
    outputComplianceScanTable(c.OutOrStdout(), result, facts->HasScan());
    return {};
  };
  // Guarded at read level like the report; the scan only reads the stored facts and changes
  // nothing.
  RequireAuthForCommand(*cmd, "compliance.scan", AuthLevel::kRead, NewGuardManager(logger));
  return cmd;
}

std::unique_ptr<Command> NewComplianceValidateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("validate");
  cmd->Short = "Validate specific compliance requirements";
  cmd->Long =
      "Validate the encryption control of every PII column the stored PII scan found,\n"
      "for one framework or asset when given. Ends with exit status 1 when a control\n"
      "fails. --auto-fix reports the fix each failed control needs; quodra applies\n"
      "none of them.\n"
      "\n"
      "Examples:\n"
      "  quodra compliance validate --framework PCI_DSS\n"
      "  quodra compliance validate --asset customer_pii\n"
      "  quodra compliance validate --auto-fix --dry-run";
  struct Options {
    std::string output = "table";
    std::string framework;
    std::string asset;
    bool autoFix = false;
    bool dryRun = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->output, "output", "o", "table", kOutputHelp);
  cmd->Flags().StringVar(&opts->framework, "framework", "", "", "Specific framework to validate");
  cmd->Flags().StringVar(&opts->asset, "asset", "", "", "Validate specific asset");
  cmd->Flags().BoolVar(&opts->autoFix, "auto-fix", "", false, "Attempt to automatically fix violations");
  cmd->Flags().BoolVar(&opts->dryRun, "dry-run", "", false, "Show what would be fixed without making changes");
  // Prints the full result first and checks the status afterwards, so the user sees every control
  // even when the command then fails. A JSON write error returns before the status check.
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    auto facts = LoadComplianceFacts(c.Context());
    if (!facts.ok()) return facts.error();
    const auto result = validateCompliance(*facts, opts->framework, opts->asset, opts->autoFix,
                                           opts->dryRun, base::Time::NowUTC());
    if (IsJSON(opts->output)) {
      QUODRA_RETURN_IF_ERROR(outputComplianceValidationJSON(c.OutOrStdout(), result));
    } else {
      outputComplianceValidationTable(c.OutOrStdout(), result, facts->HasScan());
    }
    // Only the exact status "FAILED" makes the command fail. The counts are optional, and an
    // absent count prints as 0 in the message. Example: 3 controls validated, 1 failed gives
    // "compliance validation failed: 1 of 3 controls failed".
    if (result.ValidationStatus == "FAILED") {
      return base::Error::Format("compliance validation failed: {} of {} controls failed",
                                 result.ControlsFailed.value_or(0), result.ControlsValidated.value_or(0));
    }
    return {};
  };
  // The rule runs over the parsed flags in PreRun, when the parser has already filled opts.
  // --auto-fix without --dry-run requires write; every other combination requires read. Example:
  // `validate --auto-fix` needs kWrite, while `validate --auto-fix --dry-run` needs kRead. The
  // help line is built with the flags at their defaults (both false), so it names read.
  RequireAuthForCommand(
      *cmd, "compliance.validate",
      [opts](const Command&) { return opts->autoFix && !opts->dryRun ? AuthLevel::kWrite : AuthLevel::kRead; },
      NewGuardManager(logger));
  return cmd;
}

std::unique_ptr<Command> NewComplianceExportCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("export");
  cmd->Short = "Export compliance documentation and evidence";
  cmd->Long =
      "Export the compliance report, the asset inventory and the compliance matrix\n"
      "for auditors.\n"
      "\n"
      "Formats: json, csv (pdf and html are planned).\n"
      "\n"
      "Examples:\n"
      "  quodra compliance export --format json --file compliance.json\n"
      "  quodra compliance export --framework PCI_DSS --evidence\n"
      "  quodra compliance export --format csv --audit --file audit.csv";
  // Unlike the other three commands, export has no --output flag; --format chooses between json
  // and csv, and json is the default.
  struct Options {
    std::string file;
    std::string format = "json";
    std::string framework;
    bool evidence = false;
    bool audit = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->Flags().StringVar(&opts->file, "file", "", "", "Output file path (default: stdout)");
  cmd->Flags().StringVar(&opts->format, "format", "", "json", "Export format (json, csv)");
  cmd->Flags().StringVar(&opts->framework, "framework", "", "", "Specific framework to export");
  cmd->Flags().BoolVar(&opts->evidence, "evidence", "", false, "Include compliance evidence");
  cmd->Flags().BoolVar(&opts->audit, "audit", "", false, "Include audit trail data");
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> base::Error {
    auto facts = LoadComplianceFacts(c.Context());
    if (!facts.ok()) return facts.error();
    // The export stamps the build's version string and the current UTC time into its metadata.
    const auto data = generateComplianceExport(*facts, opts->framework, opts->evidence, opts->audit,
                                               BuildVersionInfo().Version, base::Time::NowUTC());
    // A non-empty --file sends the data to that file and prints only a confirmation to stdout;
    // otherwise the data itself goes to stdout. An unsupported format is an error on both paths.
    if (!opts->file.empty()) return exportComplianceToFile(c.OutOrStdout(), data, opts->file, opts->format);
    return exportComplianceToStdout(c.OutOrStdout(), data, opts->format);
  };
  RequireAuthForCommand(*cmd, "compliance.export", AuthLevel::kRead, NewGuardManager(logger));
  return cmd;
}

}  // namespace quodra::cli::enterprise
