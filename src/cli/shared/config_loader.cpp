#include "cli/shared/config_loader.h"

#include <fmt/format.h>

#include "config/hcl_config_file.h"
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

void LogDefault(std::string_view msg, std::initializer_list<log::Attr> attrs) {
  if (log::RunLogger* logger = log::DefaultRunLogger()) logger->Info(msg, attrs);
}

// Reads the connection attributes of a provider block. Each must be a
// literal: evaluating a reference here would silently fall back to another
// server, so anything else fails, naming the attribute.
class ProviderAttributes {
 public:
  explicit ProviderAttributes(const config::HCLProvider& provider) : provider_(provider) {}

  Error Read(config::DatabaseConfig& db) {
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
      if (a.name == "port") {
        QUODRA_RETURN_IF_ERROR(Port(a, db.Port));
        continue;
      }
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
    std::string text = fmt::format("attribute {} of provider \"{}\" \"{}\" {}", attribute,
                                   provider_.Type, provider_.Alias, what);
    if (!diags.empty()) text += ": " + diags.Text();
    return Error::New(std::move(text));
  }

  // The literal value, or null for an attribute set to null.
  Result<cty::Value> Literal(const phcl::ContentAttribute& a, std::string_view what) const {
    phcl::Diagnostics diags;
    cty::Value v = phcl::Evaluate(a.expr, nullptr, diags);
    if (diags.HasErrors()) return Failed(a.name, what, diags);
    return v;
  }

  Error Text(const phcl::ContentAttribute& a, std::string& out) const {
    constexpr std::string_view kWhat = "must be a literal text";
    QUODRA_ASSIGN_OR_RETURN(cty::Value v, Literal(a, kWhat));
    if (v.IsNull()) return {};
    if (v.type() != cty::Type::String()) return Failed(a.name, kWhat, {});
    out = v.AsString();
    return {};
  }

  Error Port(const phcl::ContentAttribute& a, std::int64_t& out) const {
    constexpr std::string_view kWhat = "must be a literal whole number from 1 to 65535";
    QUODRA_ASSIGN_OR_RETURN(cty::Value v, Literal(a, kWhat));
    if (v.IsNull()) return {};
    std::optional<std::int64_t> port;
    if (v.type() == cty::Type::Number()) port = v.AsNumber().AsInt64();
    if (!port || *port < 1 || *port > 65535) return Failed(a.name, kWhat, {});
    out = *port;
    return {};
  }

  const config::HCLProvider& provider_;
};

Result<config::Config> ExtractProviderConfigFromHCLFile(const std::string& path) {
  auto parsed = config::ParseHCLConfigFile(path);
  if (!parsed.ok()) return Error::Wrap(parsed.error(), "failed to parse HCL file");
  const auto& providers = parsed->Providers;
  LogDefault("Found providers in HCL config",
             {{"count", static_cast<std::int64_t>(providers.size())}});
  if (providers.empty()) return Error::New("no providers found in HCL configuration");
  const config::HCLProvider& provider = providers.front();
  LogDefault("Using provider", {{"type", provider.Type}, {"alias", provider.Alias}});

  config::Config cfg;
  cfg.Database.Type = provider.Type;
  QUODRA_RETURN_IF_ERROR(ProviderAttributes(provider).Read(cfg.Database));
  cfg.Project.Name = "quodra-hcl-project";
  cfg.Project.Environment = "development";
  cfg.State.Backend = "local";
  cfg.State.Path = "quodra.qdstate";
  return cfg;
}

Result<LoadedConfiguration> LoadConfigurationFromHCL(const std::string& path,
                                                     log::RunLogger& logger) {
  logger.Info("Starting HCL configuration loading");
  auto cfg = ExtractProviderConfigFromHCLFile(path);
  if (!cfg.ok()) return Error::Wrap(cfg.error(), "failed to extract provider config from HCL file");
  plan::HCLLoader loader(logger);
  logger.Info("Created HCL loader");
  auto desired = loader.LoadFromFile(path);
  if (!desired.ok()) {
    logger.Error("HCL loader failed", {{"error", desired.error()}});
    return Error::Wrap(desired.error(), "failed to load HCL configuration");
  }
  logger.Info("HCL loader succeeded");
  return LoadedConfiguration{std::move(cfg).value(), std::move(desired).value()};
}

}  // namespace

Result<LoadedConfiguration> LoadConfigurationFromFile(const std::string& path,
                                                      log::RunLogger& logger) {
  const config::ConfigType type = config::DetectConfigType(path);
  logger.Info(fmt::format("Loading configuration file={} type={}", path,
                          config::ConfigTypeName(type)));
  switch (type) {
    case config::ConfigType::HCL:
      logger.Info("Using HCL loader");
      return LoadConfigurationFromHCL(path, logger);
    case config::ConfigType::Tool: {
      logger.Info("Using tool configuration loader");
      auto cfg = config::Load(path);
      if (!cfg.ok()) return Error::Wrap(cfg.error(), "failed to load tool configuration");
      return LoadedConfiguration{std::move(cfg).value(), std::nullopt};
    }
    case config::ConfigType::Unknown:
      break;
  }
  return Error::Format("unsupported configuration file type: {}", path);
}

}  // namespace quodra::cli::shared
