// A test copy of the SQLite provider plug-in that accepts only the plug-in
// manager's cookie key, so a launcher setting another key cannot start it.
#include <memory>

#include "rpc/provider_plugin.h"
#include "sqlite/sqlite_provider.h"

int main() {
  return quodra::rpc::ServeProvider(std::make_shared<quodra::plugins::sqlite::SQLiteProvider>(),
                                    {std::string(quodra::rpc::kManagerCookieKey)});
}
