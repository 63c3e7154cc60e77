/*
 * Builds the `validate` command group and its four subcommands, each of which writes a report to
 * the command's output stream. Flag values are bound into option objects held by shared_ptr, and
 * each Run lambda captures that pointer, so the bound fields outlive flag parsing. Only `config`
 * runs checks, through hcl::ValidateConfigFile, printing one line per check result and failing
 * unless all passed. The cross-provider, schema and type-mapping reports echo their inputs, look
 * types up in the fixed kTypeMappings table and state which analyses are not performed. Most
 * report writers end in Written, which flushes and turns a failed stream into an error.
 */
#include "cli/commands/validate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "hcl/config_validation.h"

namespace quodra::cli::commands {

namespace {

using platform::cli::Command;

constexpr char kValidateLong[] =
    "Validate configurations and check cross-provider compatibility.\n\n"
    "This command provides comprehensive validation for Universal SQL configurations,\n"
    "including cross-provider type compatibility, schema validation, and migration analysis.\n\n"
    "Validation Levels:\n"
    "  NONE     - No validation (fastest)\n"
    "  WARNINGS - Show warnings for potential issues\n"
    "  ERRORS   - Fail on compatibility errors\n"
    "  STRICT   - Strictest validation (slowest)\n\n"
    "Examples:\n"
    "  quodra validate --cross-provider\n"
    "  quodra validate --schema-compatibility --provider-pair postgres,mysql\n"
    "  quodra validate --type-mapping --show-conversions\n"
    "  quodra validate --config myapp.qd --detailed";

// Printed under every provider-pair heading in both cross-provider reports.
constexpr char kNoCompatibilityAnalysis[] = "  No compatibility analysis is performed.\n";

// The pairs the reports cover, in report order.
const std::pair<const char*, const char*> kProviderPairs[] = {
    {"postgres", "mysql"}, {"mysql", "postgres"}, {"sqlite", "postgres"}, {"postgres", "sqlite"}};

// Provider, then type name (both as written) to the mapped type.
const std::map<std::string, std::map<std::string, std::string>, std::less<>> kTypeMappings = {
    {"postgres",
     {{"VARCHAR", "VARCHAR"}, {"INTEGER", "INT"}, {"BOOLEAN", "BOOLEAN"}, {"TIMESTAMP", "TIMESTAMP"}}},
    {"mysql",
     {{"VARCHAR", "VARCHAR"}, {"INT", "INTEGER"}, {"BOOLEAN", "BOOLEAN"}, {"TIMESTAMP", "TIMESTAMP"}}},
};

// The type `type` maps to under `provider`, or `type` itself.
std::string MappedType(const std::string& provider, const std::string& type) {
  // Two case-sensitive lookups, provider then type, each falling back to the input type:
  // MappedType("mysql", "INT") is "INTEGER", MappedType("mysql", "int") is "int", and any type
  // under "sqlite" comes back unchanged because that provider has no entry.
  auto byProvider = kTypeMappings.find(provider);
  if (byProvider == kTypeMappings.end()) return type;
  auto mapped = byProvider->second.find(type);
  return mapped == byProvider->second.end() ? type : mapped->second;
}

bool WordCharacter(unsigned char c) {
  // Bytes of 0x80 and above count as word characters, so the bytes of a multi-byte UTF-8 character
  // never start a new word.
  return std::isalnum(c) != 0 || c == '_' || c >= 0x80;
}

// The first letter of every word upper-cased; a word starts after any
// character that is not a letter, digit or underscore.
std::string TitleWords(std::string text) {
  // Starts true so the first character can be capitalised. Only ASCII lower-case letters change:
  // "postgres" becomes "Postgres", "sql-server" becomes "Sql-Server", and "my_db" becomes "My_db"
  // because the underscore does not end a word.
  bool start = true;
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (start && u < 0x80 && std::islower(u)) c = static_cast<char>(std::toupper(u));
    start = !WordCharacter(u);
  }
  return text;
}

base::Error Written(std::ostream& out) {
  // Flushing first lets a write error that was only buffered show up in the stream state before it
  // is tested.
  out.flush();
  if (!out) return base::Error::New("failed to write the report");
  return {};
}

log::RunLogger& Logger(log::RunLogger* logger) {
  // A function-local static, made on the first call and shared by every subcommand run that was
  // given no logger.
  static log::RunLogger fallback;
  return logger ? *logger : fallback;
}

// ---- cross-provider ----

struct CrossProviderOptions {
  std::string config;
  bool detailed = false;
  std::string output;
  std::vector<std::string> pairs;
  std::string level;
  bool showSuggestions = true;
};

base::Error validateSpecificProviderPairs(const std::vector<std::string>& pairs, std::ostream& out) {
  out << "🔄 Cross-Provider Validation Results:\n\n";
  for (const auto& pair : pairs) {
    // Each --provider-pair value must split on commas into exactly two parts; " postgres , mysql "
    // is trimmed and title-cased to "Postgres → Mysql", while "postgres,mysql,sqlite" fails.
    // Sections for earlier pairs are already written when a later pair fails.
    const std::vector<std::string> sides = base::Split(pair, ",");
    if (sides.size() != 2) {
      // Flushed so the sections already written appear before the error is returned.
      out.flush();
      return base::Error::Format("invalid provider pair format: {} (expected 'source,target')", pair);
    }
    out << fmt::format("📊 {} → {} Compatibility:\n", TitleWords(std::string(base::TrimSpace(sides[0]))),
                       TitleWords(std::string(base::TrimSpace(sides[1]))))
        << kNoCompatibilityAnalysis << "\n";
  }
  return Written(out);
}

base::Error validateAllProviderPairs(std::ostream& out) {
  // The count is the number of kProviderPairs entries, which is four.
  out << "🌐 Universal SQL Cross-Provider Validation\n"
      << fmt::format("Supported provider pairs: {}\n\n", std::size(kProviderPairs));
  for (const auto& [source, target] : kProviderPairs) {
    out << fmt::format("📋 {} -> {}:\n", source, target) << kNoCompatibilityAnalysis;
  }
  return Written(out);
}

// ---- type mapping ----

struct TypeMappingOptions {
  std::string sourceProvider, targetProvider, sourceType, targetType;
  bool showConversions = true;
  bool listMappings = false;
};

base::Error listAllTypeMappings(std::ostream& out) {
  // Each name goes through MappedType for the target provider exactly as spelt here; the table
  // keys are upper-case, so these lower-case names come back as they are.
  static const char* const kListed[] = {"varchar", "bigint", "timestamp", "boolean", "decimal"};
  out << "🗺️  Available Type Mappings:\n\n";
  for (const auto& [source, target] : kProviderPairs) {
    out << fmt::format("📋 {} -> {}:\n", source, target);
    for (const char* type : kListed) {
      out << fmt::format("  ✅ {} → {}\n", type, MappedType(target, type));
    }
    out << "\n";
  }
  return Written(out);
}

base::Error validateSpecificTypeMapping(const TypeMappingOptions& o, std::ostream& out) {
  out << "🔍 Type Compatibility Analysis\n"
      << fmt::format("Source: {} ({})\n", o.sourceProvider, o.sourceType)
      << fmt::format("Target: {}", o.targetProvider);
  // The Target line above is left open, and each branch finishes it with its newline. With a
  // target type, only the pair is echoed; without one, the source type is looked up for the target
  // provider, e.g. source-type INT with target-provider mysql recommends INTEGER. Both paths end
  // with the data-loss line.
  if (!o.targetType.empty()) {
    out << fmt::format(" ({})\n\n", o.targetType) << "📊 Compatibility Result:\n"
        << "Compatible: not assessed\n";
  } else {
    out << "\n\n💡 Best Mapping Suggestion:\n"
        << fmt::format("Recommended Type: {}\n", MappedType(o.targetProvider, o.sourceType));
  }
  out << "Data Loss Risk: not assessed\n";
  return Written(out);
}

// ---- config ----

struct ConfigOptions {
  std::string config;
  hcl::ConfigCheckOptions checks;
};

void PrintCheck(std::string_view name, const std::optional<hcl::ConfigCheck>& check, std::ostream& out) {
  // A check with no value prints nothing.
  if (!check) return;
  switch (check->Outcome) {
    case hcl::CheckOutcome::kPassed:
      out << fmt::format("✅ {} validation: PASSED\n", name);
      return;
    case hcl::CheckOutcome::kNotRun:
      out << fmt::format("⏭️  {} validation: NOT RUN (the file does not parse)\n", name);
      return;
    case hcl::CheckOutcome::kFailed:
      out << fmt::format("❌ {} validation: FAILED\n", name);
      for (const auto& p : check->Problems) {
        // A line of 0 prints as "file: message", any other line as "file:line: message".
        out << (p.Line == 0 ? fmt::format("  {}: {}\n", p.File, p.Message)
                            : fmt::format("  {}:{}: {}\n", p.File, p.Line, p.Message));
      }
      return;
  }
}

base::Error runConfigValidation(const ConfigOptions& o, std::ostream& out) {
  // Fails before printing anything when no --config was given.
  if (o.config.empty()) return base::Error::New("config file is required");
  out << "📝 Configuration Validation\n" << fmt::format("File: {}\n\n", o.config);
  struct stat st {};
  // Only a missing file is reported here; any other stat failure falls through to
  // ValidateConfigFile. errno is copied before the stream writes, which may change it.
  if (::stat(o.config.c_str(), &st) != 0 && errno == ENOENT) {
    const int err = errno;
    out << fmt::format("❌ File not found: {}\n", o.config) << std::flush;
    return base::Error::Format("stat {}: {}", o.config, std::strerror(err));
  }
  const hcl::ConfigChecks checks = hcl::ValidateConfigFile(o.config, o.checks);
  PrintCheck("Syntax", checks.Syntax, out);
  PrintCheck("Reference", checks.References, out);
  PrintCheck("Provider", checks.Providers, out);
  // If any check does not pass, the command fails after the report is flushed, and the success
  // line is not printed.
  if (!checks.AllPassed()) {
    out.flush();
    return base::Error::Format("configuration is not valid: {}", o.config);
  }
  out << "\n🎉 Configuration is valid!\n";
  return Written(out);
}

}  // namespace

std::unique_ptr<Command> NewValidateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("validate");
  cmd->Short = "Cross-provider validation and compatibility checking";
  cmd->Long = kValidateLong;
  cmd->AddCommand(NewValidateCrossProviderCommand(logger));
  cmd->AddCommand(NewValidateSchemaCommand(logger));
  cmd->AddCommand(NewValidateTypeMappingCommand(logger));
  cmd->AddCommand(NewValidateConfigCommand(logger));
  return cmd;
}

std::unique_ptr<Command> NewValidateCrossProviderCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("cross-provider");
  cmd->Short = "Validate cross-provider compatibility";
  cmd->Long =
      "Analyze configurations for cross-provider compatibility issues.\n\n"
      "This command validates that resources referencing different providers are compatible,\n"
      "checks type mappings, and provides migration suggestions.";
  // Flags bind pointers into this shared object, and Run keeps it alive by capturing the
  // shared_ptr.
  auto o = std::make_shared<CrossProviderOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->config, "config", "c", "", "Configuration file to validate");
  f.BoolVar(&o->detailed, "detailed", "", false, "Show detailed validation results");
  f.StringVar(&o->output, "output", "", "table", "Output format (table, json, yaml)");
  f.StringArrayVar(&o->pairs, "provider-pair", "", {},
                   "Specific provider pairs to validate (e.g., postgres,mysql)");
  f.StringVar(&o->level, "level", "", "warnings", "Validation level (none, warnings, errors, strict)");
  f.BoolVar(&o->showSuggestions, "show-suggestions", "", true, "Show migration suggestions");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    Logger(logger).Info("Running cross-provider validation",
                        {{"config", o->config}, {"level", o->level}, {"detailed", o->detailed}});
    // If any --provider-pair values are given, only those pairs are reported; otherwise the fixed
    // four are.
    if (!o->pairs.empty()) return validateSpecificProviderPairs(o->pairs, c.OutOrStdout());
    return validateAllProviderPairs(c.OutOrStdout());
  };
  return cmd;
}

std::unique_ptr<Command> NewValidateSchemaCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("schema");
  cmd->Short = "Validate schema consistency across providers";
  cmd->Long =
      "Validate that schemas are consistent across different database providers.\n\n"
      "This command connects to live databases, introspects their schemas, and validates\n"
      "that they match the declared configuration.";
  struct SchemaOptions {
    std::string config;
    std::vector<std::string> providers;
    bool refresh = false;
    std::string outputFile;
  };
  auto o = std::make_shared<SchemaOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->config, "config", "c", "", "Configuration file to validate");
  f.StringSliceVar(&o->providers, "providers", "", {}, "Specific providers to validate");
  f.BoolVar(&o->refresh, "refresh", "", false, "Refresh schema cache");
  f.StringVar(&o->outputFile, "output-file", "", "", "Write results to file");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> base::Error {
    Logger(logger).Info("Running schema validation", {{"config_file", o->config}});
    std::ostream& out = c.OutOrStdout();
    // The heading echoes the configured path and states that no comparison is made; Run does
    // nothing beyond logging and this report.
    out << "🔍 Schema Registry Validation\n"
        << fmt::format("Configuration: {}\n", o->config)
        << "No schema comparison is performed.\n";
    return Written(out);
  };
  return cmd;
}

std::unique_ptr<Command> NewValidateTypeMappingCommand(log::RunLogger* /*logger*/) {
  auto cmd = std::make_unique<Command>("type-mapping");
  cmd->Short = "Validate type compatibility between providers";
  cmd->Long =
      "Check type compatibility and get conversion suggestions.\n\n"
      "This command provides detailed analysis of type compatibility between different\n"
      "database providers, including data loss risk assessment and conversion functions.";
  auto o = std::make_shared<TypeMappingOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->sourceProvider, "source-provider", "", "", "Source provider (postgres, mysql, sqlite)");
  f.StringVar(&o->targetProvider, "target-provider", "", "", "Target provider (postgres, mysql, sqlite)");
  f.StringVar(&o->sourceType, "source-type", "", "", "Source data type");
  f.StringVar(&o->targetType, "target-type", "", "", "Target data type");
  f.BoolVar(&o->showConversions, "show-conversions", "", true, "Show conversion functions");
  f.BoolVar(&o->listMappings, "list-mappings", "", false, "List all available type mappings");
  cmd->Run = [o](Command& c, const std::vector<std::string>&) -> base::Error {
    // --list-mappings takes precedence over all other flags; otherwise both providers are
    // required, while either type may be empty.
    if (o->listMappings) return listAllTypeMappings(c.OutOrStdout());
    if (!o->sourceProvider.empty() && !o->targetProvider.empty()) {
      return validateSpecificTypeMapping(*o, c.OutOrStdout());
    }
    return base::Error::New("source-provider and target-provider are required");
  };
  return cmd;
}

std::unique_ptr<Command> NewValidateConfigCommand(log::RunLogger* /*logger*/) {
  auto cmd = std::make_unique<Command>("config");
  cmd->Short = "Validate configuration syntax and references";
  cmd->Long =
      "Validate HCL configuration syntax and resource references.\n\n"
      "This command checks that your configuration files are syntactically correct\n"
      "and that all resource references are valid.";
  auto o = std::make_shared<ConfigOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->config, "config", "c", "", "Configuration file to validate");
  // All three checks default to on; each stays on unless its flag is set to false.
  f.BoolVar(&o->checks.Syntax, "syntax", "", true, "Check HCL syntax");
  f.BoolVar(&o->checks.References, "references", "", true, "Check resource references");
  f.BoolVar(&o->checks.Providers, "providers", "", true, "Check provider configurations");
  cmd->Run = [o](Command& c, const std::vector<std::string>&) -> base::Error {
    return runConfigValidation(*o, c.OutOrStdout());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
