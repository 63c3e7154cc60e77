// The database the `sql run` and `sql refresh` commands connect to: which
// provider, and each connection setting from, in order, the project's first
// provider block (when its type is the chosen provider), the client
// library's environment, and the defaults of the provider.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/value.h"
#include "provider/provider.h"

namespace quodra::cli::sql {

struct DatabaseSettings {
  std::string Provider;  // "postgres" when nothing names one
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;  // never logged or printed
  std::string Database;
  std::string SSLMode;
};

// `providerFlag` is --provider; `configPath` is --config, read only when
// the file exists (an explicit one that does not is an error: "configuration
// file not found: PATH"). A setting left empty (port 0) is left to the
// client library, which reads its environment; the defaults fill what
// neither gives: the loopback host, port 5432 or 3306, user "postgres" for
// postgres, database "quodra_prod", "quodra_staging" or "quodra_dev" by
// environment (for sqlite that name with ".db", a file in the working
// directory), sslmode "prefer".
base::Result<DatabaseSettings> ResolveDatabase(const base::Context& ctx, const std::string& providerFlag,
                                               const std::string& configPath, bool configGiven,
                                               const std::string& environment);

// The settings as a provider's Initialize takes them, with the pool bound.
base::Value DatabaseSection(const DatabaseSettings& s, int maxConns);

// A built-in provider for the settings, initialised and pinged. Errors:
// "unsupported database provider: ...", "failed to initialize provider:
// %w", "failed to connect to database: %w" (the caller wraps them).
base::Result<std::shared_ptr<provider::Provider>> ConnectProvider(const base::Context& ctx,
                                                                  const DatabaseSettings& s,
                                                                  int maxConns);

}  // namespace quodra::cli::sql
