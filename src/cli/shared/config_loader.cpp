/*
 * Turns a configuration path into a LoadedConfiguration. LoadConfigurationFromFile picks the
 * loader. A directory or detected project file goes through LoadConfigurationFromHCL, which lists
 * the project files and parses them with ParseProject, failing on declarations repeated across
 * files. It then reads the first provider block into the database settings through
 * ProviderAttributes, and runs HCLLoader over every file to merge tables, views and indexes into
 * the desired state. LoadProviderBlock shares the parsing and the provider reading but stops
 * there. ProviderAttributes evaluates each connection attribute, notes which ones read sensitive
 * variables or locals, and turns every failure into a message naming the attribute and the block.
 */
#include "cli/shared/config_loader.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "cli/shared/variables.h"
#include "config/hcl_config_file.h"
#include "hcl/eval_support.h"
#include "plan/hcl_loader.h"
#include "platform/cty/value.h"
#include "platform/hcl/content.h"
#include "platform/hcl/eval.h"

namespace quodra::cli::shared {

namespace cty = platform::cty;
namespace phcl = platform::hcl;
using base::Error;
using base::Result;

namespace {

// Does nothing when no process-wide run logger is set, so callers need not check.
void LogDefault(std::string_view msg, std::initializer_list<log::Attr> attrs) {
  if (log::RunLogger* logger = log::DefaultRunLogger()) logger->Info(msg, attrs);
}

// Reads the connection attributes of a provider block, evaluated in the
// project's context when there is one and as constants otherwise. A value
// that does not evaluate fails, naming the attribute and its position:
// falling back to a default would connect to another server.
class ProviderAttributes {
 public:
  ProviderAttributes(const config::HCLProvider& provider, const ProjectEvaluation* evaluation)
      : provider_(provider), evaluation_(evaluation) {}

  Error Read(config::DatabaseConfig& db, std::set<std::string>& sensitive) {
    // All six attributes are optional (the false flag). PartialContent leaves attributes outside
    // this schema unread instead of rejecting the block for them.
    static const phcl::BodySchema kSchema{{{"host", false},
                                           {"port", false},
                                           {"database", false},
                                           {"username", false},
                                           {"password", false},
                                           {"sslmode", false}},
                                          {}};
    phcl::Diagnostics diags;
    phcl::BodyContent content = provider_.Attrs.PartialContent(kSchema, nullptr, diags);
    if (diags.HasErrors()) return Failed("attributes", "must be readable", diags);
    for (const auto& a : content.attributes) {
      // Sensitivity is noted from the references alone, before evaluation, so a null value is
      // still marked. For example, `password = var.db_pass` with db_pass declared sensitive adds
      // "password".
      if (ReadsSensitive(*a.expr)) sensitive.insert(std::string(a.name));
      if (a.name == "port") {
        QUODRA_RETURN_IF_ERROR(Port(a, db.Port));
        continue;
      }
      // The schema admits six names and "port" was handled above, so the last branch can only be
      // "sslmode".
      std::string* field = a.name == "host"       ? &db.Host
                           : a.name == "database" ? &db.Database
                           : a.name == "username" ? &db.Username
                           : a.name == "password" ? &db.Password
                                                  : &db.SSLMode;
      QUODRA_RETURN_IF_ERROR(Text(a, *field));
    }
    return {};
  }

 private:
  Error Failed(std::string_view attribute, std::string_view what,
               const phcl::Diagnostics& diags) const {
    // This gives `provider "postgres"` without an alias and `provider "postgres" "main"` with one,
    // matching how the block is written.
    std::string block = provider_.Alias.empty()
                            ? fmt::format("provider \"{}\"", provider_.Type)
                            : fmt::format("provider \"{}\" \"{}\"", provider_.Type, provider_.Alias);
    std::string text = fmt::format("attribute {} of {} {}", attribute, block, what);
    // The message carries only the attribute name, the block and the diagnostics, never the
    // evaluated value.
    if (!diags.empty()) text += ": " + diags.Text();
    return Error::New(std::move(text));
  }

  // Whether `expr` reads a variable declared sensitive, or a local
  // computed from one.
  bool ReadsSensitive(const phcl::Expression& expr) const {
    // Without an evaluation there is no record of which variables are sensitive, so nothing is
    // marked.
    if (evaluation_ == nullptr) return false;
    for (const std::string& ref : hcl::ReferenceStrings(expr)) {
      auto path = hcl::ReferencePath(ref);
      // A reference needs a root and a name, e.g. "var.db_pass" gives path ["var", "db_pass"]. A
      // one-part reference cannot name a variable or local.
      if (path.size() < 2) continue;
      const std::string item(path[1]);
      if ((path[0] == "var" && evaluation_->SensitiveVariables.contains(item)) ||
          (path[0] == "local" && evaluation_->SensitiveLocals.contains(item))) {
        return true;
      }
    }
    return false;
  }

  // The value, or null for an attribute set to null.
  Result<cty::Value> Value(const phcl::ContentAttribute& a) const {
    phcl::Diagnostics diags;
    // With no evaluation the context is null, so only constant expressions evaluate; `var.x` then
    // fails with diagnostics naming the attribute.
    cty::Value v = phcl::Evaluate(a.expr, evaluation_ ? &evaluation_->Context : nullptr, diags);
    if (diags.HasErrors()) return Failed(a.name, "does not evaluate", diags);
    // An unknown value is rejected outright, because connecting with a guessed value could reach
    // the wrong server.
    if (!v.IsWhollyKnown()) return Failed(a.name, "must be known before apply", {});
    return v;
  }

  Error Text(const phcl::ContentAttribute& a, std::string& out) const {
    constexpr std::string_view kWhat = "must be a text";
    QUODRA_ASSIGN_OR_RETURN(cty::Value v, Value(a));
    // A null value leaves the field untouched, so `host = null` behaves like an absent host.
    if (v.IsNull()) return {};
    // There is no conversion: `host = 5` fails, because the type must be exactly string.
    if (v.type() != cty::Type::String()) return Failed(a.name, kWhat, {});
    out = v.AsString();
    return {};
  }

  Error Port(const phcl::ContentAttribute& a, std::int64_t& out) const {
    constexpr std::string_view kWhat = "must be a whole number from 1 to 65535";
    QUODRA_ASSIGN_OR_RETURN(cty::Value v, Value(a));
    if (v.IsNull()) return {};
    std::optional<std::int64_t> port;
    // Only a number can give a port. For example, `port = "5432"` (a string) leaves `port` empty
    // and fails, and `port = 70000` fails the range check below.
    if (v.type() == cty::Type::Number()) port = v.AsNumber().AsInt64();
    if (!port || *port < 1 || *port > 65535) return Failed(a.name, kWhat, {});
    out = *port;
    return {};
  }

  const config::HCLProvider& provider_;
  const ProjectEvaluation* evaluation_;
};

// The project files parsed one by one; a variable, provider or resource
// declared in two files is an error naming both.
Result<std::vector<config::HCLConfig>> ParseProject(const std::vector<std::string>& files) {
  std::vector<config::HCLConfig> parsed;
  std::map<std::string, std::string> declaredIn;
  // Maps each declaration's description to the first file that declared it. A repeat from the same
  // file passes, so only cross-file clashes are reported. For example, variable "region" in a.qd
  // and then in b.qd gives "variable \"region\" is declared in both a.qd and b.qd".
  auto declare = [&](const std::string& what, const std::string& file) -> Error {
    auto [it, fresh] = declaredIn.emplace(what, file);
    if (fresh || it->second == file) return {};
    return Error::Format("{} is declared in both {} and {}", what, it->second, file);
  };
  for (const auto& file : files) {
    auto config = config::ParseHCLConfigFile(file);
    if (!config.ok()) return config.error();
    // Duplicates are checked only for a project of two or more files; a single file is left to the
    // parser.
    if (files.size() > 1) {
      for (const auto& v : config->Variables) {
        QUODRA_RETURN_IF_ERROR(declare(fmt::format("variable \"{}\"", v.Name), file));
      }
      for (const auto& p : config->Providers) {
        // The alias may be empty, giving a key like `provider "postgres" ""`, so two unaliased
        // blocks of one type in different files clash.
        QUODRA_RETURN_IF_ERROR(
            declare(fmt::format("provider \"{}\" \"{}\"", p.Type, p.Alias), file));
      }
      for (const auto& r : config->Resources) {
        QUODRA_RETURN_IF_ERROR(declare(fmt::format("resource \"{}\" \"{}\"", r.Type, r.Name), file));
      }
      for (const auto& r : config->CreateResources) {
        QUODRA_RETURN_IF_ERROR(declare(fmt::format("create \"{}\" \"{}\"", r.Type, r.Name), file));
      }
    }
    // Files are parsed in the order given, and the first one that fails stops the whole project.
    parsed.push_back(std::move(config).value());
  }
  return parsed;
}

std::vector<const config::HCLProvider*> ProviderBlocks(const std::vector<config::HCLConfig>& project) {
  std::vector<const config::HCLProvider*> providers;
  for (const auto& file : project) {
    // The pointers point into `project` and are valid only while it lives. The order is file
    // order, then block order, so front() is the first block of the first file.
    for (const auto& p : file.Providers) providers.push_back(&p);
  }
  return providers;
}

// The block's type and connection settings into `out`.
Error ReadProviderBlock(const config::HCLProvider& provider, const ProjectEvaluation* evaluation,
                        LoadedConfiguration& out) {
  out.Config.Database.Type = provider.Type;
  return ProviderAttributes(provider, evaluation).Read(out.Config.Database, out.SensitiveSettings);
}

Error ExtractProviderConfig(const std::vector<config::HCLConfig>& project,
                            const ProjectEvaluation* evaluation, LoadedConfiguration& out) {
  const auto providers = ProviderBlocks(project);
  LogDefault("Found providers in HCL config",
             {{"count", static_cast<std::int64_t>(providers.size())}});
  // An empty project is an error here, whereas LoadProviderBlock accepts it.
  if (providers.empty()) return Error::New("no providers found in HCL configuration");
  const config::HCLProvider& provider = *providers.front();
  LogDefault("Using provider", {{"type", provider.Type}, {"alias", provider.Alias}});

  config::Config& cfg = out.Config;
  // The provider block is read before the fixed settings are filled in; on failure `loaded` is
  // discarded by the caller anyway.
  QUODRA_RETURN_IF_ERROR(ReadProviderBlock(provider, evaluation, out));
  cfg.Project.Name = "quodra-hcl-project";
  cfg.Project.Environment = "development";
  cfg.State.Backend = "local";
  cfg.State.Path = "quodra.qdstate";
  return {};
}

Result<LoadedConfiguration> LoadConfigurationFromHCL(const std::string& path,
                                                     log::RunLogger& logger,
                                                     const ProjectEvaluation* evaluation) {
  logger.Info("Starting HCL configuration loading");
  QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> files, ProjectFiles(path));
  LoadedConfiguration loaded;
  {
    // The parsed project lives only in this block. HCLLoader below reads each file again by its
    // path.
    auto project = ParseProject(files);
    Error err;
    if (project.ok()) {
      err = ExtractProviderConfig(*project, evaluation, loaded);
    } else if (base::Is(project.error(), config::kHCLFileNotParsed)) {
      err = project.error();  // it already says it failed to parse the named file
    } else {
      // Errors that are not parse failures, such as duplicate declarations, get this prefix; a
      // parse failure already names its file.
      err = Error::Wrap(project.error(), "failed to parse HCL file");
    }
    if (err) return Error::Wrap(err, "failed to extract provider config from HCL file");
  }
  plan::HCLLoader loader(logger);
  // Resource attributes are evaluated in the same context as the provider block; without an
  // evaluation they must be constants.
  if (evaluation != nullptr) loader.SetEvalContext(&evaluation->Context);
  logger.Info("Created HCL loader");
  plan::DatabaseState desired;
  for (const auto& file : files) {
    auto state = loader.LoadFromFile(file);
    if (!state.ok()) {
      logger.Error("HCL loader failed", {{"error", state.error()}});
      return Error::Wrap(state.error(), "failed to load HCL configuration");
    }
    // insert_or_assign lets a later file's entry replace an earlier one with the same key, rather
    // than failing.
    for (auto& [key, table] : state->Tables) desired.Tables.insert_or_assign(key, std::move(table));
    for (auto& [key, view] : state->Views) desired.Views.insert_or_assign(key, std::move(view));
    for (auto& [key, index] : state->Indexes) desired.Indexes.insert_or_assign(key, std::move(index));
  }
  logger.Info("HCL loader succeeded");
  // Desired is set only on this path, so a tool-configuration file leaves it empty.
  loaded.Desired = std::move(desired);
  return loaded;
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  // The error_code overload means a path that cannot be inspected counts as not a directory
  // instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

Result<LoadedConfiguration> LoadProviderBlock(const std::string& path, const ProjectEvaluation* evaluation) {
  QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> files, ProjectFiles(path));
  auto project = ParseProject(files);
  if (!project.ok()) {
    if (base::Is(project.error(), config::kHCLFileNotParsed)) return project.error();
    return Error::Wrap(project.error(), "failed to parse HCL file");
  }
  LoadedConfiguration loaded;
  const auto providers = ProviderBlocks(*project);
  // With no provider block the configuration stays default-constructed, but an attribute that
  // fails to evaluate is still returned as an error.
  if (!providers.empty()) QUODRA_RETURN_IF_ERROR(ReadProviderBlock(*providers.front(), evaluation, loaded));
  return loaded;
}

Result<LoadedConfiguration> LoadConfigurationFromFile(const std::string& path,
                                                      log::RunLogger& logger,
                                                      const ProjectEvaluation* evaluation) {
  // A directory is always treated as a project, with no extension check; a file is classified by
  // DetectConfigType.
  const config::ConfigType type =
      IsDirectory(path) ? config::ConfigType::HCL : config::DetectConfigType(path);
  logger.Info(fmt::format("Loading configuration file={} type={}", path,
                          config::ConfigTypeName(type)));
  switch (type) {
    case config::ConfigType::HCL:
      logger.Info("Using HCL loader");
      return LoadConfigurationFromHCL(path, logger, evaluation);
    case config::ConfigType::Tool: {
      logger.Info("Using tool configuration loader");
      auto cfg = config::Load(path);
      if (!cfg.ok()) return Error::Wrap(cfg.error(), "failed to load tool configuration");
      LoadedConfiguration loaded;
      loaded.Config = std::move(cfg).value();
      return loaded;
    }
    // Unknown breaks out of the switch to the error below, as does any other value that no case
    // returns for.
    case config::ConfigType::Unknown:
      break;
  }
  return Error::Format("unsupported configuration file type: {}", path);
}

}  // namespace quodra::cli::shared
