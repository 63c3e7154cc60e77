// quodra-provider-postgres: the PostgreSQL provider plug-in. Either launcher
// of the tool may start it: the plug-in manager and the executor of `init`
// set different cookie keys with the same value.
#include <memory>

#include "postgres/postgres_provider.h"
#include "rpc/provider_plugin.h"

int main() {
  return quodra::rpc::ServeProvider(
      std::make_shared<quodra::plugins::postgres::PostgresProvider>(),
      {std::string(quodra::rpc::kManagerCookieKey), std::string(quodra::rpc::kExecutorCookieKey)});
}
