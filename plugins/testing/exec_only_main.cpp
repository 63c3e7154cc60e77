// A test copy of the SQLite provider plug-in as it was before it could run
// several transactions in one call: "exec_transactions" is an unknown
// function to it, so the host must fall back to one "exec" per change.
#include <memory>

#include <fmt/format.h>

#include "rpc/provider_plugin.h"
#include "sqlite/sqlite_provider.h"

namespace {

class ExecOnlyProvider final : public quodra::plugins::sqlite::SQLiteProvider {
 public:
  quodra::base::Result<std::string> CallFunction(const quodra::base::Context& ctx,
                                                 std::string_view function,
                                                 std::string_view input) override {
    if (function == quodra::rpc::kExecTransactionsFunction) {
      return quodra::base::Error::Format("unsupported function: {}", function);
    }
    return SQLiteProvider::CallFunction(ctx, function, input);
  }
};

}  // namespace

int main() {
  return quodra::rpc::ServeProvider(std::make_shared<ExecOnlyProvider>(),
                                    {std::string(quodra::rpc::kManagerCookieKey)});
}
