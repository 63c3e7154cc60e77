// quodra-provider-sqlite: the SQLite provider plug-in. Either launcher of
// the tool may start it: the plug-in manager and the executor of `init` set
// different cookie keys with the same value.
#include <memory>

#include "rpc/provider_plugin.h"
#include "sqlite/sqlite_provider.h"

int main() {
  return quodra::rpc::ServeProvider(
      std::make_shared<quodra::plugins::sqlite::SQLiteProvider>(),
      {std::string(quodra::rpc::kManagerCookieKey), std::string(quodra::rpc::kExecutorCookieKey)});
}
