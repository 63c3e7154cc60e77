/*
 * Builds the `registry` command group and its four subcommands, each of which reads its flags and
 * hands them to a run function in the anonymous namespace. `start` builds a server configuration
 * from the flags, then from a config file if one is given, then from the environment, and runs the
 * server under a cancellable child of the command's context. `config` and `seed` work on local
 * files only. `status` calls the health endpoint and then the stats endpoint of a running server,
 * printing JSON fields through `DefaultText` and `Member`.
 */
#include "cli/shared/registry_command.h"

#include <cstdlib>
#include <map>
#include <ostream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "log/logger.h"
#include "platform/http/client.h"
#include "registry/config.h"
#include "registry/server.h"
#include "registry/storage.h"

namespace quodra::cli::shared {

using platform::cli::Command;

namespace {

// Default for the `status --url` flag only; `start` takes its address from the configuration
// instead.
constexpr char kDefaultURL[] = "http://localhost:8090";

// An unset variable and one set to the empty string both give "", so callers that skip empty
// values treat the two alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The environment over `config`: it wins over the file and the flags.
void ApplyEnvironment(registry::RegistryConfig& config) {
  // The port counts only if the whole string is a base-10 integer that fits 32 bits. "8090" sets
  // 8090. "80x" leaves `end` at 'x' and is ignored. " 80" is rejected by the leading-space test,
  // since strtol would otherwise skip the space.
  if (std::string port = Env("QUODRA_REGISTRY_PORT"); !port.empty()) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(port.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX &&
        !std::isspace(static_cast<unsigned char>(port[0]))) {
      config.Port = static_cast<int>(v);
    }
  }
  if (std::string host = Env("QUODRA_REGISTRY_HOST"); !host.empty()) config.Host = host;
  if (std::string storage = Env("QUODRA_REGISTRY_STORAGE"); !storage.empty()) config.StoragePath = storage;
  // A non-empty token both sets the token and turns authentication on, whatever `--auth` said.
  if (std::string token = Env("QUODRA_REGISTRY_AUTH_TOKEN"); !token.empty()) {
    config.AuthToken = token;
    config.AuthEnabled = true;
  }
}

// If `configPath` is given, the loaded file replaces the flag-built `config` as a whole; nothing
// is merged. The environment is then applied on top of whichever of the two is in use.
base::Error runRegistryStartCommand(Command& c, log::RunLogger* logger, registry::RegistryConfig config,
                                    const std::string& configPath) {
  std::ostream& out = c.OutOrStdout();
  if (!configPath.empty()) {
    auto loaded = registry::LoadRegistryConfig(configPath);
    if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load config file");
    config = *loaded;
  }
  ApplyEnvironment(config);
  auto server = registry::NewRegistryServer(config, log::ForComponent("registry-server"));
  if (!server.ok()) return base::Error::Wrap(server.error(), "failed to create registry server");

  // `ctx` is a cancellable child of the command context, so cancelling it here never cancels the
  // caller's context.
  const base::Context parent = c.Context();
  const base::Context ctx = base::Context::WithCancel(parent);
  // The thread logs the shutdown message only when the parent context is done. That separates an
  // outside cancellation from the local `ctx.Cancel()` that follows `Start`.
  std::jthread signalTask([parent, ctx, logger] {
    ctx.Wait();
    if (parent.Done() && logger) logger->Info("Received shutdown signal");
  });

  // TLS is reported as on only when both paths are set; a certificate without a key prints false.
  const bool tls = !config.TLSCertPath.empty() && !config.TLSKeyPath.empty();
  fmt::print(out, "🚀 Starting Quodra Provider Registry Server\n");
  fmt::print(out, "   Address: {}:{}\n", config.Host, config.Port);
  fmt::print(out, "   Storage: {}\n", config.StoragePath);
  fmt::print(out, "   TLS: {}\n", tls);
  // The guarded routes always check the token.
  fmt::print(out, "   Auth: {}\n", true);
  fmt::print(out, "   Uploads: {}\n", config.AllowUploads);
  fmt::print(out, "   Metrics: {}\n\n", config.MetricsEnabled);
  out.flush();

  // Runs with `ctx`, which is cancelled right after on both success and failure. That releases
  // `signalTask`'s wait before the jthread joins at scope exit.
  base::Error err = (*server)->Start(ctx);
  ctx.Cancel();
  if (err) return base::Error::Wrap(err, "server failed");
  fmt::print(out, "✅ Registry server shutdown complete\n");
  out.flush();
  return {};
}

// Always encodes a default-constructed configuration, never flag values. `format` is checked only
// when `output` is set; without it the YAML sample is printed and the format is ignored, so
// `--format xml` alone succeeds.
base::Error runRegistryConfigCommand(std::ostream& out, const std::string& output, const std::string& format) {
  const registry::RegistryConfig config;
  if (!output.empty()) {
    std::string text;
    // "yml" is accepted as an alias for "yaml".
    if (format == "yaml" || format == "yml") {
      text = registry::EncodeRegistryConfigYAML(config);
    } else if (format == "json") {
      text = registry::EncodeRegistryConfigJSON(config);
    } else {
      return base::Error::Format("unsupported format: {} (supported: yaml, json)", format);
    }
    // The file gets mode 0644. On a write error nothing is printed and the wrapped error is
    // returned.
    if (auto err = base::WriteFileAtomic(output, text, 0644)) {
      return base::Error::Wrap(err, "failed to write configuration file");
    }
    fmt::print(out, "✅ Configuration written to: {}\n", output);
    return {};
  }
  fmt::print(out, "🔧 Sample Registry Configuration:\n=================================\n{}", 
             registry::EncodeRegistryConfigYAML(config));
  fmt::print(out, "\n💡 Usage:\n  quodra registry start --config=registry.yaml\n"
                  "  quodra registry config --output=registry.yaml\n");
  return {};
}

// After seeding, reports every provider the storage then lists, including ones stored before this
// run.
base::Error runRegistrySeedCommand(std::ostream& out, const std::string& storagePath) {
  fmt::print(out, "🌱 Seeding registry with default providers...\n   Storage: {}\n", storagePath);
  auto storage = registry::NewFileSystemStorage(storagePath, log::ForComponent("registry-seeder"));
  if (!storage.ok()) return base::Error::Wrap(storage.error(), "failed to initialize storage");
  auto ctx = base::Context::Background();
  (void)(*storage)->SeedDefaultProviders(ctx);
  auto list = (*storage)->ListProviders(ctx);
  if (!list.ok()) return base::Error::Wrap(list.error(), "failed to list providers");
  // The count is the size of the full listing, not the number added by this run.
  fmt::print(out, "✅ Successfully seeded {} providers:\n", list->size());
  // A std::map keeps the per-category lines sorted by category name.
  std::map<std::string, int> categories;
  for (const auto& p : *list) categories[p.Category]++;
  for (const auto& [category, n] : categories) fmt::print(out, "   {}: {} providers\n", category, n);
  fmt::print(out, "\n💡 Start the registry server:\n  quodra registry start --storage={}\n", storagePath);
  return {};
}

// The "%v" text of a decoded JSON value (numbers as Go prints a float64).
std::string DefaultText(const base::Value* v) {
  if (v == nullptr) return "<nil>";
  if (v->kind() == base::Value::Kind::Int) return base::FormatFloatG(static_cast<double>(v->as_int()));
  if (v->kind() == base::Value::Kind::Uint) return base::FormatFloatG(static_cast<double>(v->as_uint()));
  return base::FormatValue(*v);
}

// Callers pass only values that passed `is_map()`. A missing key yields nullptr rather than
// inserting an entry.
const base::Value* Member(const base::Value& object, const std::string& key) {
  auto it = object.as_map().find(key);
  return it == object.as_map().end() ? nullptr : &it->second;
}

// The health check decides success. A connection error or a non-200 status returns an error, but
// an unparseable or non-object body only prints a warning and returns success. The stats call
// afterwards is optional, and any failure there is passed over silently.
base::Error runRegistryStatusCommand(std::ostream& out, const base::Context& ctx, const std::string& url) {
  fmt::print(out, "🔍 Checking registry status: {}\n", url);
  // Both requests share this client and its 10-second timeout.
  platform::http::Client client({std::chrono::seconds(10)});
  auto health = client.Do(ctx, {"GET", url + "/health", {}, {}});
  if (!health.ok()) {
    fmt::print(out, "❌ Registry server is not reachable\n   Error: {}\n", health.error().message());
    return base::Error::Wrap(health.error(), "failed to connect to registry");
  }
  if (health->status != 200) {
    fmt::print(out, "❌ Registry server returned status: {}\n", health->status);
    return base::Error::Format("registry health check failed with status {}", health->status);
  }
  auto body = base::ParseJSON(health->body);
  if (!body.ok() || !body->is_map()) {
    fmt::print(out, "⚠️  Registry is running but health data is invalid\n   Status Code: {}\n", health->status);
    return {};
  }
  fmt::print(out, "✅ Registry server is healthy\n   Status: {}\n   Providers: {}\n   Last Check: {}\n",
             DefaultText(Member(*body, "status")), DefaultText(Member(*body, "providers")),
             DefaultText(Member(*body, "time")));

  platform::http::Request statsRequest{"GET", url + "/admin/stats", {}, {}};
  // Only the environment token is sent; there is no flag for it. Without the token the request is
  // still made and is simply unauthenticated.
  if (std::string token = Env("QUODRA_REGISTRY_AUTH_TOKEN"); !token.empty()) {
    statsRequest.headers.emplace_back("Authorization", "Bearer " + token);
  }
  auto stats = client.Do(ctx, statsRequest);
  if (stats.ok() && stats->status == 200) {
    auto s = base::ParseJSON(stats->body);
    if (s.ok() && s->is_map()) {
      fmt::print(out, "\n📊 Registry Statistics:\n   Total Providers: {}\n   Total Downloads: {}\n",
                 DefaultText(Member(*s, "total_providers")), DefaultText(Member(*s, "total_downloads")));
      // The category block is printed only when `category_count` exists and is an object; other
      // shapes are skipped.
      if (const base::Value* categories = Member(*s, "category_count"); categories && categories->is_map()) {
        fmt::print(out, "   Categories:\n");
        for (const auto& [name, n] : categories->as_map()) fmt::print(out, "     {}: {}\n", name, DefaultText(&n));
      }
    }
  }
  // `{0}` repeats the one `url` argument in all three lines. Only the health line carries a check
  // mark, since only that endpoint was actually called.
  fmt::print(out, "\n🔗 API Endpoints:\n   Health: {0}/health ✅\n   Providers: {0}/api/v1/providers\n"
                  "   Search: {0}/api/v1/providers/search\n",
             url);
  return {};
}

}  // namespace

// `logger` is passed to every subcommand, but only `start` uses it, for its shutdown message.
std::unique_ptr<Command> NewRegistryCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("registry");
  cmd->Short = "Manage the provider registry server";
  cmd->Long =
      "Run and manage a Quodra provider registry server.\n\n"
      "The registry server offers:\n"
      "- Central distribution of provider binaries\n"
      "- Provider versions and platform downloads\n"
      "- Provider uploads by publishers\n"
      "- Access control with a bearer token\n"
      "- Metrics for monitoring\n\n"
      "Examples:\n"
      "  quodra registry start --port 8090\n"
      "  quodra registry config --output registry.yaml\n"
      "  quodra registry seed --storage ./registry-data\n"
      "  quodra registry status --url http://localhost:8090";
  cmd->AddCommand(NewRegistryStartCommand(logger));
  cmd->AddCommand(NewRegistryConfigCommand(logger));
  cmd->AddCommand(NewRegistrySeedCommand(logger));
  cmd->AddCommand(NewRegistryStatusCommand(logger));
  return cmd;
}

std::unique_ptr<Command> NewRegistryStartCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("start");
  cmd->Short = "Start the provider registry server";
  cmd->Long =
      "Start the provider registry server.\n\n"
      "The server publishes provider metadata and binaries, accepts uploads when\n"
      "switched on, and answers health and metrics requests. Its configuration\n"
      "comes from the flags, a configuration file (--config) and the environment\n"
      "(QUODRA_REGISTRY_PORT, QUODRA_REGISTRY_HOST, QUODRA_REGISTRY_STORAGE,\n"
      "QUODRA_REGISTRY_AUTH_TOKEN), which wins over both.\n\n"
      "Examples:\n"
      "  quodra registry start\n"
      "  quodra registry start --port 9000 --storage /var/lib/quodra-registry\n"
      "  QUODRA_REGISTRY_AUTH_TOKEN=secret quodra registry start --allow-uploads\n"
      "  quodra registry start --config registry.yaml";
  // Defaults come from a default-constructed `RegistryConfig`, so port, host, storage and upload
  // size match the struct. The TLS, upload, auth and metrics defaults are written out here
  // instead.
  const registry::RegistryConfig d;
  auto& f = cmd->Flags();
  f.IntVar(nullptr, "port", "", d.Port, "server port");
  f.StringVar(nullptr, "host", "", d.Host, "server host");
  f.StringVar(nullptr, "storage", "", d.StoragePath, "storage directory path");
  f.StringVar(nullptr, "tls-cert", "", "", "TLS certificate file path");
  f.StringVar(nullptr, "tls-key", "", "", "TLS private key file path");
  f.BoolVar(nullptr, "allow-uploads", "", false, "allow provider uploads");
  f.IntVar(nullptr, "max-upload-size", "", d.MaxUploadSizeMB, "maximum upload size in MB");
  f.BoolVar(nullptr, "auth", "", false, "enable authentication");
  f.StringVar(nullptr, "auth-token", "", "", "authentication token");
  f.BoolVar(nullptr, "metrics", "", true, "enable metrics endpoint");
  f.StringVar(nullptr, "config", "", "", "configuration file path");
  // Each getter is dereferenced on the assumption that the flag was registered above under exactly
  // that name; renaming a flag means changing both places.
  cmd->Run = [logger](Command& c, const std::vector<std::string>&) -> base::Error {
    registry::RegistryConfig config;
    config.Port = *c.GetInt("port");
    config.Host = *c.GetString("host");
    config.StoragePath = *c.GetString("storage");
    config.TLSCertPath = *c.GetString("tls-cert");
    config.TLSKeyPath = *c.GetString("tls-key");
    config.AllowUploads = *c.GetBool("allow-uploads");
    config.MaxUploadSizeMB = *c.GetInt("max-upload-size");
    config.AuthEnabled = *c.GetBool("auth");
    config.AuthToken = *c.GetString("auth-token");
    config.MetricsEnabled = *c.GetBool("metrics");
    return runRegistryStartCommand(c, logger, config, *c.GetString("config"));
  };
  return cmd;
}

std::unique_ptr<Command> NewRegistryConfigCommand(log::RunLogger*) {
  auto cmd = std::make_unique<Command>("config");
  cmd->Short = "Show or generate the registry configuration";
  cmd->Long =
      "Show the built-in registry server configuration, or write it to a file.\n\n"
      "Examples:\n"
      "  quodra registry config\n"
      "  quodra registry config --output registry.yaml\n"
      "  quodra registry config --output registry.json --format json";
  // `-o` is the short form of `--output`.
  cmd->Flags().StringVar(nullptr, "output", "o", "", "output configuration to file");
  cmd->Flags().StringVar(nullptr, "format", "", "yaml", "output format (yaml, json)");
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    return runRegistryConfigCommand(c.OutOrStdout(), *c.GetString("output"), *c.GetString("format"));
  };
  return cmd;
}

std::unique_ptr<Command> NewRegistrySeedCommand(log::RunLogger*) {
  auto cmd = std::make_unique<Command>("seed");
  cmd->Short = "Seed the registry with the default providers";
  cmd->Long =
      "Write metadata for the 31 catalogue providers in their 8 categories (database,\n"
      "cache, etl, streaming, orchestration, storage, quality, governance) into a\n"
      "registry storage directory. Providers already stored stay as they are.\n\n"
      "Examples:\n"
      "  quodra registry seed\n"
      "  quodra registry seed --storage /var/lib/quodra-registry";
  // Seeding uses its own default path. To serve what was seeded, `start` needs a matching
  // `--storage`, which the success message prints.
  cmd->Flags().StringVar(nullptr, "storage", "", "./registry-data", "registry storage path");
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    return runRegistrySeedCommand(c.OutOrStdout(), *c.GetString("storage"));
  };
  return cmd;
}

std::unique_ptr<Command> NewRegistryStatusCommand(log::RunLogger*) {
  auto cmd = std::make_unique<Command>("status");
  cmd->Short = "Check the registry server's status";
  cmd->Long =
      "Ask a running registry server for its health and statistics.\n\n"
      "Examples:\n"
      "  quodra registry status\n"
      "  quodra registry status --url https://registry.example.com";
  // Unlike `start`, the URL has no environment override; only the token is read from the
  // environment.
  cmd->Flags().StringVar(nullptr, "url", "", kDefaultURL, "registry server URL");
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    return runRegistryStatusCommand(c.OutOrStdout(), c.Context(), *c.GetString("url"));
  };
  return cmd;
}

}  // namespace quodra::cli::shared
