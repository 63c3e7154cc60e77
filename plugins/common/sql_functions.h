// What the project's SQL provider plug-ins share: the functions their
// CallFunction answers ("exec", "query", "ping", "Import") with their input
// checks and JSON answers, and the outline of the schema they report. Each
// plug-in supplies only the database work.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "rpc/plugin.h"

namespace quodra::plugins {

// An "Import" call whose input passed the checks: a supported resource
// type and a non-empty id.
struct ImportRequest {
  std::string type;
  std::string id;
  bool resolveDependencies = false;  // options.resolve_dependencies
};

// The database work behind the functions. Each is called on the thread of
// the CallFunction call and does its own locking.
struct SQLFunctions {
  std::function<base::Error(const std::string& sql)> exec;
  // Each text in a transaction of its own, as rpc::StatementExecutor's
  // ExecuteTransactions describes.
  std::function<rpc::TransactionsRun(const std::vector<std::string>& statements)> transactions;
  std::function<base::Result<rpc::RowsResult>(const std::string& sql)> query;
  std::function<base::Error()> ping;
  // The whole JSON answer: ImportSuccess or ImportFailure.
  std::function<base::Result<std::string>(const ImportRequest&)> import;
  std::vector<std::string> importTypes;  // the resource types Import takes
};

// Runs each of `statements` as TransactionText through `exec`, in order,
// until one fails; that one is then ended with exec("ROLLBACK").
rpc::TransactionsRun RunTransactions(const std::function<base::Error(const std::string&)>& exec,
                                     const std::vector<std::string>& statements);

// Answers `function` with `input` (a JSON document): "exec" {"sql"} gives
// {"success":true}; "exec_transactions" {"transactions": [text, ...]}
// gives {"committed"} and, after a failure, "error" and "rolled_back";
// "query" {"query"} gives {"columns","rows"}; "ping"
// gives {"status":"ok"}; "Import" {"resource_type","resource_id","options"}
// gives what functions.import answers, or {"success":false,"error"} for an
// unsupported type or an empty id. Input that is not JSON, a missing text
// member and an unknown function are errors.
base::Result<std::string> CallSQLFunction(const SQLFunctions& functions,
                                          std::string_view function, std::string_view input);

// {"success":false,"error":message}
std::string ImportFailure(std::string_view message);
// {"success":true,"import_result":result}
std::string ImportSuccess(nlohmann::ordered_json result);

// One resource type with its description, for SQLProviderSchema.
struct ResourceType {
  std::string name;
  std::string description;
};

// A database provider's schema: `name`, this build's version, protocol
// "netrpc", the four functions, and each type importable with `stateSchema`
// (raw JSON); `configSchema` is raw JSON.
rpc::ProviderSchema SQLProviderSchema(std::string name, const std::vector<ResourceType>& types,
                                      const std::string& stateSchema, std::string configSchema);

}  // namespace quodra::plugins
