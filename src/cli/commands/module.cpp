/*
 * Builds the `module` command group and its four subcommands, each a Command whose Run closure
 * captures a shared options struct that the flag parser fills, plus a logger pointer that may be
 * null. list, show and init start from WorkingDir, while validate resolves its own path argument
 * instead. show takes the first registry search result through DetailsOf into PrintModuleDetails.
 * validate runs the directory validator, prints its report with PrintValidationResult and then
 * fails the command when the module is invalid. init refuses an existing target path, then creates
 * the directory and writes the skeleton into it; every failure comes back as an Error value rather
 * than being printed.
 */
#include "cli/commands/module.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "modules/skeleton.h"

namespace quodra::cli::commands {

namespace fs = std::filesystem;
using base::Error;
using platform::cli::Command;

namespace {

struct CommonFlags {
  bool noColor = false;
  std::string workdir;
  bool verbose = false;
};

// The flags write straight into fields of `f`, so `f` must outlive the command; each caller passes
// a member of the options object that Run's closure keeps alive through a shared_ptr.
void AddCommonFlags(Command& cmd, CommonFlags& f) {
  cmd.Flags().BoolVar(&f.noColor, "no-color", "", false, "disable colored output");
  cmd.Flags().StringVar(&f.workdir, "workdir", "", "", "working directory (defaults to current directory)");
  cmd.Flags().BoolVar(&f.verbose, "verbose", "", false, "verbose output");
}

// A given --workdir is returned verbatim, neither made absolute nor checked for existence; only
// without it is the process's current directory read, and a failure to read it is the one error
// case.
base::Result<std::string> WorkingDir(const CommonFlags& f) {
  if (!f.workdir.empty()) return f.workdir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Error::Format("failed to get current working directory: {}", ec.message());
  return cwd.string();
}

// ---- list ----

struct ListOptions {
  CommonFlags common;
  std::string format, category, provider;
};

std::unique_ptr<Command> NewListCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("list [options]");
  cmd->Short = "List available data modules";
  cmd->Args = platform::cli::NoArgs();
  // The options live in a shared_ptr because the flag bindings point into it and the closure must
  // reach the same object after this factory returns; parsing fills it before Run is called.
  auto o = std::make_shared<ListOptions>();
  AddCommonFlags(*cmd, o->common);
  cmd->Flags().StringVar(&o->format, "format", "", "table", "output format (table, json, yaml)");
  cmd->Flags().StringVar(&o->category, "category", "", "", "filter by category");
  cmd->Flags().StringVar(&o->provider, "provider", "", "", "filter by provider");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>&) -> Error {
    auto dir = WorkingDir(o->common);
    if (!dir.ok()) return dir.error();
    if (logger) {
      logger->Info("Listing available data modules",
                   {{"working_dir", *dir}, {"category", o->category}, {"provider", o->provider}});
    }
    // Modules are looked for only in the registries, and none yields any.
    std::ostream& out = c.OutOrStdout();
    fmt::print(out, "No data modules found.\n");
    // The hint appears only when at least one filter was given, and it echoes both values,
    // printing an empty one as nothing.
    if (!o->category.empty() || !o->provider.empty()) {
      fmt::print(out, "Try removing filters (category: {}, provider: {}) to see more modules.\n", o->category,
                 o->provider);
    }
    return {};
  };
  return cmd;
}

// ---- show ----

struct ShowOptions {
  CommonFlags common;
  std::string format;
  bool showSchemas = false;
  bool showLineage = false;
};

// Each call builds a fresh registry and asks for at most 10 results ranked by relevance. An empty
// name is rejected before any search, and an empty result list becomes a not-found error, so a
// successful return always holds one result.
base::Result<modules::ModuleSearchResult> searchModuleInRegistry(const base::Context& ctx, const std::string& name) {
  if (name.empty()) return Error::New("module name cannot be empty");
  const modules::ModuleRegistry registry = modules::NewModuleRegistry();
  modules::ModuleSearchQuery query;
  query.Query = name;
  query.Limit = 10;
  query.SortBy = "relevance";
  auto results = registry.SearchModules(ctx, query);
  if (!results.ok()) return Error::Wrapf(results.error(), "failed to search registry for module '{}'", name);
  if (results->empty()) return Error::Format("module '{}' not found in registry", name);
  return results->front();
}

std::unique_ptr<Command> NewShowCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("show <module-name> [options]");
  cmd->Short = "Show details of a data module";
  cmd->Args = platform::cli::ExactArgs(1);
  auto o = std::make_shared<ShowOptions>();
  AddCommonFlags(*cmd, o->common);
  cmd->Flags().StringVar(&o->format, "format", "", "table", "output format (table, json, yaml)");
  cmd->Flags().BoolVar(&o->showSchemas, "show-schemas", "", false, "show database schemas");
  cmd->Flags().BoolVar(&o->showLineage, "show-lineage", "", false, "show data lineage");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>& args) -> Error {
    auto dir = WorkingDir(o->common);
    if (!dir.ok()) return dir.error();
    // ExactArgs(1) is checked before Run, so args holds exactly one element here.
    const std::string& name = args[0];
    if (logger) logger->Info("Showing module details", {{"module", name}, {"working_dir", *dir}});
    auto found = searchModuleInRegistry(c.Context(), name);
    // Every search failure, including an empty name and no results, reaches the user wrapped under
    // the same not-found message.
    if (!found.ok()) return Error::Wrapf(found.error(), "module '{}' not found locally or in registry", name);
    PrintModuleDetails(c.OutOrStdout(), DetailsOf(*found), o->format);
    return {};
  };
  return cmd;
}

// ---- validate ----

struct ValidateOptions {
  CommonFlags common;
  std::string format;
  bool checkData = false;
  bool checkRbac = false;
};

// ordered_json keeps keys in insertion order, so the output fields appear exactly in the order
// assigned below. The errors and warnings arrays are left out when their lists are empty, and
// warnings carry no severity field.
nlohmann::ordered_json ValidationJSON(const modules::ValidationResult& r) {
  // A location part is written only when known: an empty file, or a line or column of 0, leaves
  // that key out, so {"file":"main.qd","line":3} has no column.
  auto located = [](nlohmann::ordered_json& j, const std::string& file, int line, int column) {
    if (!file.empty()) j["file"] = file;
    if (line != 0) j["line"] = line;
    if (column != 0) j["column"] = column;
  };
  nlohmann::ordered_json j;
  j["module"] = r.Module;
  j["valid"] = r.Valid;
  if (!r.Errors.empty()) {
    auto& list = j["errors"] = nlohmann::ordered_json::array();
    for (const auto& e : r.Errors) {
      nlohmann::ordered_json item;
      item["code"] = e.Code;
      item["message"] = e.Message;
      located(item, e.File, e.Line, e.Column);
      item["severity"] = e.Severity;
      item["category"] = e.Category;
      if (!e.Suggestion.empty()) item["suggestion"] = e.Suggestion;
      list.push_back(std::move(item));
    }
  }
  if (!r.Warnings.empty()) {
    auto& list = j["warnings"] = nlohmann::ordered_json::array();
    for (const auto& w : r.Warnings) {
      nlohmann::ordered_json item;
      item["code"] = w.Code;
      item["message"] = w.Message;
      located(item, w.File, w.Line, w.Column);
      item["category"] = w.Category;
      if (!w.Suggestion.empty()) item["suggestion"] = w.Suggestion;
      list.push_back(std::move(item));
    }
  }
  const auto& s = r.Summary;
  // The summary is written on every call, including for a valid module with no findings.
  j["summary"] = {{"total_files", s.TotalFiles},       {"validated_files", s.ValidatedFiles},
                  {"error_count", s.ErrorCount},       {"warning_count", s.WarningCount},
                  {"syntax_errors", s.SyntaxErrors},   {"schema_errors", s.SchemaErrors},
                  {"data_errors", s.DataErrors},       {"governance_errors", s.GovernanceErrors}};
  return j;
}

std::unique_ptr<Command> NewValidateCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("validate <module-path> [options]");
  cmd->Short = "Validate a data module";
  cmd->Args = platform::cli::ExactArgs(1);
  auto o = std::make_shared<ValidateOptions>();
  AddCommonFlags(*cmd, o->common);
  cmd->Flags().StringVar(&o->format, "format", "", "table", "output format (table, json)");
  cmd->Flags().BoolVar(&o->checkData, "check-data", "", false, "validate data objects");
  cmd->Flags().BoolVar(&o->checkRbac, "check-rbac", "", false, "validate access control");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>& args) -> Error {
    if (logger) {
      logger->Info("Validating module",
                   {{"path", args[0]}, {"check_data", o->checkData}, {"check_rbac", o->checkRbac}});
    }
    std::error_code ec;
    // A relative path resolves against the process's current directory; --workdir is not consulted
    // by this subcommand.
    const fs::path abs = fs::absolute(args[0], ec);
    if (ec) return Error::Format("failed to resolve module path: {}", ec.message());
    const std::string path = base::CleanPath(abs.string());
    // The command stops here only when exists() cleanly reports false; if the check itself fails,
    // ec is set and the flow continues into validation.
    if (!fs::exists(path, ec) && !ec) return Error::Format("module path does not exist: {}", path);
    auto result = modules::ValidateModuleDirectory(path);
    // A failure of the validator itself returns before anything is printed. Findings are a
    // successful result: the report is printed first and the command fails only afterwards, so the
    // user sees every error alongside the failing status.
    if (!result.ok()) return result.error();
    PrintValidationResult(c.OutOrStdout(), *result, o->format);
    if (!result->Valid) return Error::Format("module validation failed: {} errors", result->Summary.ErrorCount);
    return {};
  };
  return cmd;
}

// ---- init ----

struct InitOptions {
  CommonFlags common;
  std::string templateName;
  std::string provider;
  std::string category;
};

std::unique_ptr<Command> NewInitCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("init <module-name> [options]");
  cmd->Short = "Create a new data module";
  cmd->Args = platform::cli::ExactArgs(1);
  auto o = std::make_shared<InitOptions>();
  AddCommonFlags(*cmd, o->common);
  cmd->Flags().StringVar(&o->templateName, "template", "", "database",
                         "module template (database, streaming, etl, governance, analytics)");
  cmd->Flags().StringVar(&o->provider, "provider", "", "", "primary provider (postgres, kafka, s3, etc)");
  cmd->Flags().StringVar(&o->category, "category", "", "", "module category");
  cmd->Run = [o, logger](Command& c, const std::vector<std::string>& args) -> Error {
    auto workdir = WorkingDir(o->common);
    if (!workdir.ok()) return workdir.error();
    const std::string& name = args[0];
    // For workdir "/w" and name "orders" this gives "/w/modules/orders"; the name is joined as
    // typed.
    const std::string dir = base::JoinPath(base::JoinPath(*workdir, "modules"), name);
    if (logger) {
      logger->Info("Creating new module",
                   {{"name", name}, {"path", dir}, {"template", o->templateName}, {"provider", o->provider}});
    }
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing. Any failure other
    // than ENOENT, such as permission denied, also stops here with the same message, so creation
    // is attempted only when the path is confirmed absent.
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) {
      return Error::Format("module directory already exists: {}", dir);
    }
    // The directory is created with mode 0755 before the skeleton generator writes into it, so the
    // generator receives an existing directory.
    if (Error err = base::MakeDirs(dir, 0755)) return Error::Wrap(err, "failed to create module directory");
    if (Error err = modules::GenerateModuleSkeleton(dir, name, o->templateName, o->provider)) {
      return Error::Wrap(err, "failed to generate module template");
    }
    std::ostream& out = c.OutOrStdout();
    fmt::print(out, "Successfully created data module '{}' at: {}\n", name, dir);
    // The file list is fixed text rather than read back from the directory.
    fmt::print(out,
               "\nGenerated files:\n"
               "  main.qd          - Main module configuration\n"
               "  variables.qd     - Input variable definitions\n"
               "  outputs.qd       - Output value declarations\n"
               "  README.md        - Module documentation\n");
    // Only these three template names, matched exactly, add a line; any other template prints just
    // the common list.
    if (o->templateName == "database") fmt::print(out, "  schemas/         - Database schema definitions\n");
    if (o->templateName == "streaming") fmt::print(out, "  topics/          - Streaming topic configurations\n");
    if (o->templateName == "governance") fmt::print(out, "  policies/        - Data governance policies\n");
    fmt::print(out, "\nNext steps:\n");
    fmt::print(out, "1. Edit module configuration in {}/main.qd\n", dir);
    fmt::print(out, "2. Customize variables in {}/variables.qd\n", dir);
    fmt::print(out, "3. Validate the module: quodra module validate {}\n", dir);
    fmt::print(out, "4. Test the module: quodra plan -module={}\n", name);
    return {};
  };
  return cmd;
}

}  // namespace

// The provider comes from the result's tags, LastUpdated becomes LastModified, and ResourceCount
// is 0. Homepage, Repository, Variables and Outputs stay empty, so the text view prints
// "Resources: 0" and no variable or output sections.
DetailedModuleInfo DetailsOf(const modules::ModuleSearchResult& r) {
  DetailedModuleInfo info;
  info.Item = {r.Name,     r.Description,   r.Version, r.Category, modules::extractProviderFromTags(r.Tags),
               r.Source,   r.LastUpdated,   r.Tags,    0};
  info.Author = "Unknown";
  info.License = "MIT";
  return info;
}

// Any format other than exactly "json", including "table" and "yaml", takes the text branch. The
// JSON view reports Item.ResourceCount while the text view prints the separate Resources field.
void PrintModuleDetails(std::ostream& out, const DetailedModuleInfo& info, const std::string& format) {
  const ModuleListItem& m = info.Item;
  if (format == "json") {
    nlohmann::ordered_json j;
    j["name"] = m.Name;
    j["description"] = m.Description;
    j["version"] = m.Version;
    j["category"] = m.Category;
    j["provider"] = m.Provider;
    j["source"] = m.Source;
    // The timestamp is written as RFC 3339 with fractional seconds, giving a string that sorts and
    // parses predictably.
    j["last_modified"] = base::FormatRFC3339Nano(m.LastModified);
    if (!m.Tags.empty()) j["tags"] = m.Tags;
    j["resource_count"] = m.ResourceCount;
    // Pairing each key with a pointer avoids copying the strings; only non-empty values are
    // emitted, so with DetailsOf's defaults the output holds author and license but no homepage or
    // repository.
    for (const auto& [key, value] : {std::pair{"author", &info.Author}, std::pair{"license", &info.License},
                                     std::pair{"homepage", &info.Homepage},
                                     std::pair{"repository", &info.Repository}}) {
      if (!value->empty()) j[key] = *value;
    }
    out << base::WriteJSON(j, 2) << "\n";
    return;
  }
  fmt::print(out, "Module: {}\nDescription: {}\nVersion: {}\nCategory: {}\nProvider: {}\nSource: {}\n", m.Name,
             m.Description, m.Version, m.Category, m.Provider, m.Source);
  if (!info.Author.empty()) fmt::print(out, "Author: {}\n", info.Author);
  if (!info.License.empty()) fmt::print(out, "License: {}\n", info.License);
  fmt::print(out, "\nResources: {}\n", info.Resources);
  if (!info.Variables.empty()) {
    fmt::print(out, "\nVariables:\n");
    for (const auto& v : info.Variables) {
      fmt::print(out, "  {}: {}{}\n", v.Name, v.Type, v.Required ? " (required)" : "");
      if (!v.Description.empty()) fmt::print(out, "    {}\n", v.Description);
    }
  }
  if (!info.Outputs.empty()) {
    fmt::print(out, "\nOutputs:\n");
    for (const auto& v : info.Outputs) {
      fmt::print(out, "  {}\n", v.Name);
      if (!v.Description.empty()) fmt::print(out, "    {}\n", v.Description);
    }
  }
}

// JSON is produced by ValidationJSON and indented two spaces, with any other format falling
// through to text. The text view is a reduced form: it shows a file location only when File is
// non-empty and appends the line only when it is positive. Columns, severities and categories
// appear only in JSON, and warnings show just their code and message.
void PrintValidationResult(std::ostream& out, const modules::ValidationResult& r, const std::string& format) {
  if (format == "json") {
    out << base::WriteJSON(ValidationJSON(r), 2) << "\n";
    return;
  }
  if (r.Valid) {
    fmt::print(out, "✅ Module '{}' validation PASSED\n", r.Module);
  } else {
    fmt::print(out, "❌ Module '{}' validation FAILED\n", r.Module);
  }
  fmt::print(out, "\nSummary:\n  Files validated: {}/{}\n  Errors: {}\n  Warnings: {}\n", r.Summary.ValidatedFiles,
             r.Summary.TotalFiles, r.Summary.ErrorCount, r.Summary.WarningCount);
  if (!r.Errors.empty()) {
    fmt::print(out, "\nErrors:\n");
    for (const auto& e : r.Errors) {
      fmt::print(out, "  [{}] {}\n", e.Code, e.Message);
      if (!e.File.empty()) {
        fmt::print(out, "    File: {}", e.File);
        if (e.Line > 0) fmt::print(out, ":{}", e.Line);
        fmt::print(out, "\n");
      }
      if (!e.Suggestion.empty()) fmt::print(out, "    Suggestion: {}\n", e.Suggestion);
    }
  }
  if (!r.Warnings.empty()) {
    fmt::print(out, "\nWarnings:\n");
    for (const auto& w : r.Warnings) fmt::print(out, "  [{}] {}\n", w.Code, w.Message);
  }
}

std::unique_ptr<Command> NewModuleCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("module");
  cmd->Short = "Manage data infrastructure modules";
  cmd->Long =
      "Manage reusable data infrastructure modules: configuration, variables and outputs\n"
      "packaged in a directory that projects use through a module block.\n\n"
      "Subcommands:\n"
      "  list      List available data modules\n"
      "  show      Show details of a data module\n"
      "  validate  Validate the configuration files of a module directory\n"
      "  init      Create a new module skeleton in modules/<name>\n\n"
      "Examples:\n"
      "  quodra module init customers --template database --provider postgres\n"
      "  quodra module validate modules/customers\n"
      "  quodra module list --category database\n"
      "  quodra module show customers";
  cmd->SilenceUsage = true;
  // Every subcommand receives the same logger pointer, and each Run checks it for null before
  // logging, so the group works without a logger.
  cmd->AddCommand(NewListCommand(logger));
  cmd->AddCommand(NewShowCommand(logger));
  cmd->AddCommand(NewValidateCommand(logger));
  cmd->AddCommand(NewInitCommand(logger));
  return cmd;
}

}  // namespace quodra::cli::commands
