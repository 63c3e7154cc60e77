// The `governance` group and the `orm` commands: list, show, inspect,
// compare and validate over the schemas discovered in a project.
#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/governance/orm_command.h"
#include "base/strings.h"
#include "cli/governance/database_connection.h"
#include "cli/governance/governance_commands.h"
#include "cli/governance/orm_compare.h"
#include "cli/governance/orm_results.h"

namespace quodra::cli::governance {

using platform::cli::Command;

namespace {

template <typename T>
base::Error Print(std::ostream& out, OutputForm form, const T& record) {
  return form == OutputForm::kJSON ? WriteORMJSON(out, record) : WriteORMYAML(out, record);
}

std::int64_t TotalModels(const std::vector<orm::Schema>& schemas) {
  std::int64_t n = 0;
  for (const auto& s : schemas) n += static_cast<std::int64_t>(orm::CountOf(s.Models));
  return n;
}
std::int64_t TotalEntities(const std::vector<orm::Schema>& schemas) {
  std::int64_t n = 0;
  for (const auto& s : schemas) n += static_cast<std::int64_t>(orm::CountOf(s.Entities));
  return n;
}

// Keeps the schemas of `framework` (when given) holding a model or entity
// whose name contains `pattern` (when given), case-insensitively.
std::vector<orm::Schema> applySchemaFilters(std::vector<orm::Schema> schemas, const std::string& framework,
                                            const std::string& pattern) {
  const std::string needle = base::ToLowerASCII(pattern);
  std::vector<orm::Schema> kept;
  for (auto& s : schemas) {
    if (!framework.empty() && s.ORMType != framework) continue;
    if (!needle.empty()) {
      bool hit = false;
      for (const auto& m : s.Models.value_or(std::vector<orm::Model>{}))
        hit = hit || base::ToLowerASCII(m.Name).find(needle) != std::string::npos;
      for (const auto& e : s.Entities.value_or(std::vector<orm::Entity>{}))
        hit = hit || base::ToLowerASCII(e.Name).find(needle) != std::string::npos;
      if (!hit) continue;
    }
    kept.push_back(std::move(s));
  }
  return kept;
}

ORMInspectionResult createInspectionResult(const std::string& path, const Discovery& discovery, bool deep) {
  ORMInspectionResult r;
  r.ProjectPath = path;
  base::Value::Map frameworks;
  for (const auto& s : discovery.schemas) {
    r.DiscoveredORM.push_back(s.ORMType);
    auto& count = frameworks[s.ORMType];
    count = base::Value(count.is_int() ? count.as_int() + 1 : 1);
  }
  r.TotalModels = TotalModels(discovery.schemas);
  r.TotalEntities = TotalEntities(discovery.schemas);
  r.Summary["frameworks"] = base::Value(std::move(frameworks));
  r.Summary["total_schemas"] = base::Value(static_cast<std::int64_t>(discovery.schemas.size()));
  if (deep) {
    auto findings = checkORMSchemas(discovery, true);
    r.Issues = std::move(findings.errors);
    r.Issues.insert(r.Issues.end(), findings.warnings.begin(), findings.warnings.end());
    r.Suggestions = std::move(findings.suggestions);
  }
  return r;
}

ORMValidationResult createValidationResult(const std::string& path, const Discovery& discovery, bool strict,
                                           bool check_all) {
  ORMValidationResult r;
  auto findings = checkORMSchemas(discovery, check_all);
  r.Errors = std::move(findings.errors);
  const auto models = TotalModels(discovery.schemas);
  const auto entities = TotalEntities(discovery.schemas);
  if (models + entities == 0) r.Errors.insert(r.Errors.begin(), fmt::format("no ORM models found in {}", path));
  r.Warnings = std::move(findings.warnings);
  r.Suggestions = std::move(findings.suggestions);
  r.Valid = r.Errors.empty() && (!strict || r.Warnings.empty());
  r.Summary["total_models"] = base::Value(models);
  r.Summary["total_entities"] = base::Value(entities);
  r.Summary["validation_level"] = base::Value(strict ? "strict" : "standard");
  return r;
}

base::Error runORMListCommand(Command& c, log::RunLogger* logger, const std::string& format, bool explain,
                              const std::string& framework, const std::string& pattern,
                              const std::string& project_path) {
  logger->Info("📋 Listing discovered ORM models",
               {{"format", format}, {"framework_filter", framework}, {"project_path", project_path}});
  const auto discovery = discoverORMSchemas(c.Context(), project_path, framework);
  const auto schemas = applySchemaFilters(discovery.schemas, framework, pattern);
  auto& out = c.OutOrStdout();
  switch (ParseOutputForm(format, true)) {
    case OutputForm::kJSON:
      return WriteORMJSON(out, buildORMListData(discovery, schemas, project_path, base::Time::Now()));
    case OutputForm::kYAML:
      return WriteORMYAML(out, buildORMListData(discovery, schemas, project_path, base::Time::Now()));
    case OutputForm::kTable:
      displayORMListAsTable(out, schemas);
      return {};
    case OutputForm::kText:
      displayORMListAsText(out, schemas, explain);
      return {};
  }
  return {};
}

base::Error runORMShowCommand(Command& c, log::RunLogger* logger, const std::string& model_name,
                              const std::string& format, bool show_fields, bool show_relations,
                              const std::string& project_path) {
  logger->Info("🔍 Showing ORM model details",
               {{"model", model_name}, {"format", format}, {"project_path", project_path}});
  const auto dot = model_name.find('.');
  if (dot == std::string::npos)
    return base::Error::New("invalid model name format. Use: framework.ModelName (e.g., django.User)");
  const std::string framework = model_name.substr(0, dot);
  const std::string name = model_name.substr(dot + 1);
  const auto discovery = discoverORMSchemas(c.Context(), project_path, framework);
  const auto form = ParseOutputForm(format, false);
  auto& out = c.OutOrStdout();
  for (const auto& s : discovery.schemas) {
    if (s.ORMType != framework) continue;
    for (const auto& m : s.Models.value_or(std::vector<orm::Model>{})) {
      if (m.Name != name) continue;
      if (form != OutputForm::kText) return Print(out, form, m);
      displayORMModelAsText(out, m, show_fields);
      return {};
    }
    for (const auto& e : s.Entities.value_or(std::vector<orm::Entity>{})) {
      if (e.Name != name) continue;
      if (form != OutputForm::kText) return Print(out, form, e);
      displayORMEntityAsText(out, e, show_fields, show_relations);
      return {};
    }
  }
  return base::Error::New(fmt::format("model {} not found in discovered schemas", model_name));
}

base::Error runORMInspectCommand(Command& c, log::RunLogger* logger, const std::string& path,
                                 const std::string& format, const std::string& framework, bool deep) {
  logger->Info("🔎 Inspecting ORM project", {{"path", path}, {"framework", framework}, {"deep", deep}});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return base::Error::New(fmt::format("path does not exist: {}", path));
  const auto result = createInspectionResult(path, discoverORMSchemas(c.Context(), path, framework), deep);
  const auto form = ParseOutputForm(format, false);
  if (form != OutputForm::kText) return Print(c.OutOrStdout(), form, result);
  displayInspectionAsText(c.OutOrStdout(), result);
  return {};
}

base::Error runORMCompareCommand(Command& c, log::RunLogger* logger, const std::string& database,
                                 const std::string& format, bool show_differences, bool show_suggestions,
                                 const std::string& project_path) {
  logger->Info("⚖️ Comparing ORM schemas with database", {{"database", WithoutPassword(database)},
                                                          {"differences_only", show_differences},
                                                          {"project_path", project_path}});
  const auto discovery = discoverORMSchemas(c.Context(), project_path, "");
  auto result = compareWithDatabase(c.Context(), discovery, project_path, database, show_suggestions);
  if (!result) return result.error();
  const auto form = ParseOutputForm(format, false);
  if (form != OutputForm::kText) return Print(c.OutOrStdout(), form, *result);
  displayComparisonAsText(c.OutOrStdout(), *result);
  return {};
}

base::Error runORMValidateCommand(Command& c, log::RunLogger* logger, const std::string& path,
                                  const std::string& format, bool strict, bool check_all) {
  logger->Info("✅ Validating ORM project", {{"path", path}, {"strict", strict}, {"check_all", check_all}});
  const auto result = createValidationResult(path, discoverORMSchemas(c.Context(), path, ""), strict, check_all);
  const auto form = ParseOutputForm(format, false);
  if (form != OutputForm::kText) {
    if (auto err = Print(c.OutOrStdout(), form, result)) return err;
  } else {
    displayValidationAsText(c.OutOrStdout(), result);
  }
  if (result.Valid) return {};
  // Strict mode fails on warnings when there is no error.
  return base::Error::New(result.Errors.empty() ? result.Warnings.front() : result.Errors.front());
}

std::unique_ptr<Command> NewORMListCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("list");
  cmd->Short = "📋 List discovered ORM models and schemas";
  cmd->Long =
      "List the ORM schemas discovered in a project: per framework its version and\n"
      "the number of models (Django) or entities (TypeORM), with totals.\n"
      "\n"
      "Examples:\n"
      "  quodra governance orm list\n"
      "  quodra governance orm list --framework django --explain\n"
      "  quodra governance orm list --pattern user --format json\n"
      "  quodra governance orm list --project-path ./backend --format table";
  struct Options {
    std::string format, schema_version, framework, pattern, project_path;
    bool explain = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().StringVar(&o->format, "format", "f", "text", "output format (text, json, yaml, table)");
  cmd->Flags().StringVar(&o->schema_version, "schema-version", "", "v0.1", "output schema version");
  cmd->Flags().BoolVar(&o->explain, "explain", "", false, "include explanations for models");
  cmd->Flags().StringVar(&o->framework, "framework", "", "", "filter by ORM framework (django, typeorm, etc.)");
  cmd->Flags().StringVar(&o->pattern, "pattern", "", "", "filter models by name pattern");
  cmd->Flags().StringVar(&o->project_path, "project-path", "", ".", "path to project to scan");
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) {
    return runORMListCommand(c, logger, o->format, o->explain, o->framework, o->pattern, o->project_path);
  };
  return cmd;
}

std::unique_ptr<Command> NewORMShowCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("show [model_name]");
  cmd->Short = "🔍 Show detailed information about a specific ORM model";
  cmd->Long =
      "Show one model or entity, named framework.ModelName: its table and its\n"
      "fields or columns with their types.\n"
      "\n"
      "Examples:\n"
      "  quodra governance orm show django.Post\n"
      "  quodra governance orm show typeorm.User --format json\n"
      "  quodra governance orm show django.Post --project-path ./backend";
  struct Options {
    std::string format, project_path;
    bool show_fields = true, show_relations = true, show_methods = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().StringVar(&o->format, "format", "f", "text", "output format (text, json, yaml)");
  cmd->Flags().BoolVar(&o->show_fields, "show-fields", "", true, "show model fields/columns");
  cmd->Flags().BoolVar(&o->show_relations, "show-relations", "", true, "show model relationships");
  cmd->Flags().BoolVar(&o->show_methods, "show-methods", "", false, "show model methods");
  cmd->Flags().StringVar(&o->project_path, "project-path", "", ".", "path to project to scan");
  cmd->Args = platform::cli::ExactArgs(1);
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>& args) {
    return runORMShowCommand(c, logger, args[0], o->format, o->show_fields, o->show_relations, o->project_path);
  };
  return cmd;
}

std::unique_ptr<Command> NewORMInspectCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("inspect [path]");
  cmd->Short = "🔎 Inspect ORM project and show summary";
  cmd->Long =
      "Summarise the ORM frameworks, models and entities of a project. With --deep\n"
      "the validation checks run as well and their findings are listed.\n"
      "\n"
      "Examples:\n"
      "  quodra governance orm inspect\n"
      "  quodra governance orm inspect ./backend --framework typeorm\n"
      "  quodra governance orm inspect --deep --format json";
  struct Options {
    std::string format, framework;
    bool deep = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().StringVar(&o->format, "format", "f", "text", "output format (text, json, yaml)");
  cmd->Flags().StringVar(&o->framework, "framework", "", "", "specific ORM framework to inspect");
  cmd->Flags().BoolVar(&o->deep, "deep", "", false, "perform deep analysis including validation");
  cmd->Args = platform::cli::MaximumNArgs(1);
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>& args) {
    return runORMInspectCommand(c, logger, args.empty() ? "." : args[0], o->format, o->framework, o->deep);
  };
  return cmd;
}

std::unique_ptr<Command> NewORMCompareCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("compare");
  cmd->Short = "⚖️ Compare ORM schemas with database schemas";
  cmd->Long =
      "Compare the tables and columns the project's models and entities declare with\n"
      "the user tables of a live database: tables on one side only, and for each table\n"
      "on both sides the columns on one side only, with the share of the ORM's tables\n"
      "the database holds. --database takes a connection URL in the forms\n"
      "'quodra scan database --url' accepts (PostgreSQL, MySQL, SQLite); its password\n"
      "is never printed.\n"
      "\n"
      "Examples:\n"
      "  quodra governance orm compare --database \"postgres://user:password@localhost:5432/app\"\n"
      "  quodra governance orm compare --database sqlite://./app.db --show-suggestions\n"
      "  quodra governance orm compare --database app.db --project-path ./backend --format json";
  struct Options {
    std::string database, format, project_path;
    bool show_differences = false, show_suggestions = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags()
      .StringVar(&o->database, "database", "", "",
                 "database connection URL to compare against, as 'scan database --url' takes it (required)")
      .MarkRequired();
  cmd->Flags().StringVar(&o->format, "format", "f", "text", "output format (text, json, yaml)");
  cmd->Flags().BoolVar(&o->show_differences, "show-differences", "", false, "show only differences");
  cmd->Flags().BoolVar(&o->show_suggestions, "show-suggestions", "", false, "include optimization suggestions");
  cmd->Flags().StringVar(&o->project_path, "project-path", "", ".", "path to project to scan");
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) {
    return runORMCompareCommand(c, logger, o->database, o->format, o->show_differences, o->show_suggestions,
                                o->project_path);
  };
  return cmd;
}

std::unique_ptr<Command> NewORMValidateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("validate [path]");
  cmd->Short = "✅ Validate ORM configurations and models";
  cmd->Long =
      "Check the models and entities of a project: unclosed entity classes, column\n"
      "decorators without a property and tables declared twice are errors; models\n"
      "without fields, fields of unknown type and entities without a primary column\n"
      "are warnings (failures with --strict). --check-all adds suggestions for\n"
      "foreign keys to models that were not found.\n"
      "\n"
      "Examples:\n"
      "  quodra governance orm validate\n"
      "  quodra governance orm validate ./backend --strict\n"
      "  quodra governance orm validate --check-all --format yaml";
  struct Options {
    std::string format;
    bool strict = false, check_all = false;
  };
  auto o = std::make_shared<Options>();
  cmd->Flags().StringVar(&o->format, "format", "f", "text", "output format (text, json, yaml)");
  cmd->Flags().BoolVar(&o->strict, "strict", "", false, "enable strict validation mode");
  cmd->Flags().BoolVar(&o->check_all, "check-all", "", false,
                       "check all aspects including migrations and relationships");
  cmd->Args = platform::cli::MaximumNArgs(1);
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>& args) {
    return runORMValidateCommand(c, logger, args.empty() ? "." : args[0], o->format, o->strict, o->check_all);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewORMCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("orm");
  cmd->Short = "📊 View and inspect ORM models and schemas";
  cmd->Long =
      "View the data models an application declares through its object-relational\n"
      "mapper, read from the source files without running the application.\n"
      "Discovered: Django models (models.py) and TypeORM entities (*.entity.ts and\n"
      ".ts files under an entities directory).\n"
      "\n"
      "Examples:\n"
      "  quodra governance orm list\n"
      "  quodra governance orm show django.Post\n"
      "  quodra governance orm inspect ./backend --deep\n"
      "  quodra governance orm validate --strict";
  cmd->SilenceUsage = true;
  cmd->AddCommand(NewORMListCommand(logger));
  cmd->AddCommand(NewORMShowCommand(logger));
  cmd->AddCommand(NewORMInspectCommand(logger));
  cmd->AddCommand(NewORMCompareCommand(logger));
  cmd->AddCommand(NewORMValidateCommand(logger));
  return cmd;
}

std::unique_ptr<Command> NewGovernanceCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("governance");
  cmd->Short = "🏛️ Enterprise data governance and RBAC management";
  cmd->Long =
      "Data governance: classification-based access control, role hierarchies,\n"
      "identity-provider integration, service accounts, lineage tracking and policy\n"
      "enforcement, and the ORM model viewer.\n"
      "\n"
      "Examples:\n"
      "  quodra governance orm list\n"
      "  quodra governance orm list --format json\n"
      "  quodra governance orm show django.Post\n"
      "  quodra governance orm inspect --deep\n"
      "  quodra governance orm validate --strict";
  cmd->SilenceUsage = true;
  AddGovernanceReportCommands(*cmd, logger);
  cmd->AddCommand(NewORMCommand(logger));
  return cmd;
}

}  // namespace quodra::cli::governance
