/*
 * Decides which database a sql command uses and opens it. The provider comes from --provider, else
 * the config's provider block type, else postgres. The block's settings are copied only when its
 * type matches that provider, and remaining gaps get per-provider defaults unless the client
 * library's environment supplies them. DatabaseSection maps the result into the value Initialize
 * takes, and ConnectProvider builds, initialises and pings a built-in provider.
 */
#include "cli/sql/database.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli/shared/project_run.h"
#include "log/run_log.h"
#include "provider/builtin_sql.h"

namespace quodra::cli::sql {

namespace {

// An exported but empty variable counts as unset, so the default still applies.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Any other environment, empty or misspelt included, maps to the dev name.
std::string DatabaseName(const std::string& environment) {
  if (environment == "prod") return "quodra_prod";
  if (environment == "staging") return "quodra_staging";
  return "quodra_dev";
}

}  // namespace

base::Result<DatabaseSettings> ResolveDatabase(const base::Context& ctx, const std::string& providerFlag,
                                               const std::string& configPath, bool configGiven,
                                               const std::string& environment) {
  config::DatabaseConfig block;
  std::error_code ec;
  // exists with an error_code does not throw and reports false on failure. Without an explicit
  // --config, a missing default file just leaves every setting to the defaults.
  if (std::filesystem::exists(configPath, ec)) {
    // The project's provider block, read through the run object as `plan`
    // reads it (variables, locals and functions available), and nothing
    // more: no state, no plug-in, no resource.
    log::RunLogger logger(&std::cerr);
    // The run ends its own context when it goes; the command goes on.
    shared::ProjectRun run(logger, base::Context::WithCancel(ctx), std::cerr);
    if (auto err = run.LoadProviderSettings(configPath)) return err;
    block = run.Config().Database;
  } else if (configGiven) {
    return base::Error::Format("configuration file not found: {}", configPath);
  }
  DatabaseSettings s;
  s.Provider = !providerFlag.empty() ? providerFlag : !block.Type.empty() ? block.Type : "postgres";
  // Example: a block of type mysql with --provider sqlite copies none of the block's settings.
  if (block.Type == s.Provider) {
    s.Host = block.Host;
    s.Port = static_cast<int>(block.Port);
    s.Username = block.Username;
    s.Password = block.Password;
    s.Database = block.Database;
    s.SSLMode = block.SSLMode;
  }
  const std::string name = DatabaseName(environment);
  if (s.Provider == "postgres") {
    // Each postgres default yields to libpq's own variable, leaving the field empty (port 0) for
    // the client to read.
    if (s.Host.empty() && !EnvSet("PGHOST") && !EnvSet("PGHOSTADDR")) s.Host = "localhost";
    if (s.Port == 0 && !EnvSet("PGPORT")) s.Port = 5432;
    if (s.Username.empty() && !EnvSet("PGUSER")) s.Username = "postgres";
    if (s.Database.empty() && !EnvSet("PGDATABASE")) s.Database = name;
    if (s.SSLMode.empty() && !EnvSet("PGSSLMODE")) s.SSLMode = "prefer";
  } else if (s.Provider == "mysql") {
    // Only the port yields to the environment here.
    if (s.Host.empty()) s.Host = "127.0.0.1";
    if (s.Port == 0 && !EnvSet("MYSQL_TCP_PORT")) s.Port = 3306;
    if (s.Database.empty()) s.Database = name;
  } else if (s.Provider == "sqlite") {
    if (s.Database.empty()) s.Database = name + ".db";
  }
  return s;
}

base::Value DatabaseSection(const DatabaseSettings& s, int maxConns) {
  return base::Value::Map{{"type", s.Provider},       {"host", s.Host},
                          {"port", s.Port},           {"username", s.Username},
                          {"password", s.Password},   {"database", s.Database},
                          {"sslmode", s.SSLMode},     {"max_conns", maxConns}};
}

base::Result<std::shared_ptr<provider::Provider>> ConnectProvider(const base::Context& ctx,
                                                                  const DatabaseSettings& s, int maxConns) {
  auto p = provider::NewBuiltinSQLProvider(s.Provider);
  if (!p.ok()) return p.error();
  if (auto err = (*p)->Initialize(ctx, DatabaseSection(s, maxConns))) {
    return base::Error::Wrap(err, "failed to initialize provider");
  }
  // The provider is closed before the error returns, since the caller never receives it.
  if (auto err = (*p)->Ping(ctx)) {
    (void)(*p)->Close();
    return base::Error::Wrap(err, "failed to connect to database");
  }
  return p;
}

}  // namespace quodra::cli::sql
