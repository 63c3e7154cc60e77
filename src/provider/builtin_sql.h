// The built-in database providers: the provider contract over the tool's
// own SQL connection layer (platform::sql) for "postgres", "mysql" and
// "sqlite", used by the commands that run SQL files directly.
//
// Initialize takes a map with the connection settings ("host", "port",
// "username", "password", "database", "sslmode"; empty ones are left to
// the client library) and "max_conns" (the pool's bound, default 10); no
// session is opened before Ping or the first statement. Exec runs a text of
// one or more statements; Query returns the rows of the last statement that
// returns rows. Exec, Query, Ping and Dialect may be called from several
// threads at once (each call takes a session of the pool).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "provider/provider.h"

namespace quodra::provider {

// The names NewBuiltinSQLProvider accepts, in order.
inline constexpr const char* kBuiltinSQLProviders[] = {"mysql", "postgres", "sqlite"};

// A provider of `name`, not yet initialised. Any other name fails with
// "unsupported database provider: NAME (supported: mysql, postgres,
// sqlite)".
base::Result<std::shared_ptr<Provider>> NewBuiltinSQLProvider(const std::string& name);

}  // namespace quodra::provider
