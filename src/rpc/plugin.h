// What the tool and every provider plug-in agree on: the plug-in interfaces
// (rpc Provider and its narrow view UniversalProvider), what a provider
// reports about itself, and the argument and reply record of every
// procedure of the service "Plugin" ("Plugin.Configure", ...).
//
// Across the connection an operation's failure never fails the call: it
// travels as the reply's Error text, and the host turns a non-empty text
// into an error with exactly that message.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "provider/provider.h"
#include "rpc/dialect_parser.h"

namespace quodra::rpc {

// One resource type a provider manages. The schemas are raw JSON documents.
struct ResourceTypeDefinition {
  std::string Name;
  std::string Description;
  std::string ConfigSchema;
  std::string StateSchema;
  std::vector<std::string> Operations;

  friend bool operator==(const ResourceTypeDefinition&, const ResourceTypeDefinition&) = default;
};

// What a provider reports about itself. ConfigSchema is raw JSON.
struct ProviderSchema {
  std::string Name;  // the tool's adapters use it as the dialect name
  std::string Version;
  std::string Protocol;
  std::string Type;
  std::vector<std::string> SupportedFunctions;  // names CallFunction accepts
  std::vector<ResourceTypeDefinition> ResourceTypes;
  std::string ConfigSchema;

  friend bool operator==(const ProviderSchema&, const ProviderSchema&) = default;
};

class StatementExecutor;

// The narrow view of a plug-in that commands and engines hold.
class UniversalProvider {
 public:
  virtual ~UniversalProvider() = default;
  // Calls the named function with a JSON document; its JSON answer.
  virtual base::Result<std::string> CallFunction(const base::Context& ctx,
                                                 std::string_view function,
                                                 std::string_view input) = 0;
  virtual base::Error Close() = 0;
  virtual base::Error Configure(const base::Context& ctx, const base::Value::Map& config) = 0;
  // The provider's description; absent when it reports none.
  virtual base::Result<std::optional<ProviderSchema>> Schema() = 0;
  // The statement-execution capability, when the provider offers it; it
  // lives as long as the provider. None by default.
  virtual StatementExecutor* Statements() { return nullptr; }
};

// The statements of one transaction as one text: "BEGIN", the statements,
// "COMMIT", each ended on a line of its own, so that a statement's trailing
// line comment cannot swallow the next.
inline std::string TransactionText(std::string_view statements) {
  std::string text = "BEGIN;\n";
  text += statements;
  text += "\n;\nCOMMIT";
  return text;
}

// What ExecuteTransactions did with its texts.
struct TransactionsRun {
  std::size_t Committed = 0;  // the first Committed texts committed, in order
  // The failure of the text after them, when one failed; the texts after
  // that one never ran.
  base::Error Failed;
  bool RolledBack = false;  // the failed text's transaction was rolled back
};

// The plug-in function behind ExecuteTransactions: its input is
// {"transactions": [text, ...]}, its answer {"committed": n} when every
// text committed, else {"committed": k, "error": text k's failure,
// "rolled_back": whether ROLLBACK succeeded after it}. An empty list runs
// nothing and answers {"committed": 0}, which tells a plug-in that offers
// the function from one that does not.
inline constexpr std::string_view kExecTransactionsFunction = "exec_transactions";

// The optional statement-execution capability of a provider object, offered
// through UniversalProvider::Statements. The plug-in client offers it by sending
// the statement through CallFunction "exec" with {"sql": statement}; a
// plug-in keeps one database session, so a BEGIN sent this way holds until
// its COMMIT or ROLLBACK.
class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;
  // Runs one statement; the result is the function's decoded JSON answer.
  virtual base::Result<base::Value> ExecuteStatement(const base::Context& ctx,
                                                     std::string_view statement) = 0;
  // Runs several transactions in one call: each of `statements` (one or
  // more statements as one text) inside a transaction of its own, as
  // ExecuteStatement would run TransactionText(statements), in order. The
  // first that fails is rolled back with ROLLBACK and none after it runs.
  // Absent when the provider offers no such call (the default): the caller
  // then runs each transaction through ExecuteStatement. Fails when the
  // call itself fails, and then which of the transactions committed is not
  // known.
  virtual base::Result<std::optional<TransactionsRun>> ExecuteTransactions(
      const base::Context& ctx, const std::vector<std::string>& statements) {
    (void)ctx;
    (void)statements;
    return std::optional<TransactionsRun>();
  }
};

// A plug-in as the host sees it: the connection contract plus CallFunction
// and Schema.
class Provider : public provider::Provider, public UniversalProvider {
 public:
  base::Error Close() override = 0;
  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override = 0;
};

// The caller's credentials inside an argument record.
struct AuthenticationContext {
  std::string Token;    // bearer token, optionally prefixed "Bearer "
  std::string Subject;  // filled by the server
  std::string Issuer;
  std::vector<std::string> Scopes;
  bool Validated = false;  // set by the server when the token was accepted

  friend bool operator==(const AuthenticationContext&, const AuthenticationContext&) = default;
};

// The rows of one query; a row holds one value per column.
struct RowsResult {
  std::vector<std::string> Columns;
  std::vector<std::vector<base::Value>> Rows;
  std::string Error;
};

// Argument and reply records. `Auth` is absent in everything the tool sends.
struct ConfigureArgs {
  base::Value::Map Config;
  std::optional<AuthenticationContext> Auth;
};
struct ConfigureReply {
  std::string Error;
};
struct SchemaArgs {
  std::optional<AuthenticationContext> Auth;
};
struct SchemaReply {
  std::optional<ProviderSchema> Schema;
  std::string Error;
};
struct CallFunctionArgs {
  std::string Function;
  std::string Input;  // raw JSON
  std::optional<AuthenticationContext> Auth;
};
struct CallFunctionReply {
  std::string Output;  // raw JSON
  std::string Error;
};
struct CloseArgs {
  std::optional<AuthenticationContext> Auth;
};
struct CloseReply {
  std::string Error;
};
struct DialectArgs {
  std::optional<AuthenticationContext> Auth;
};
struct DialectReply {
  std::string Dialect;
  std::string Error;
};
// Initialize, Exec and Query carry an optional Auth as well, so that a
// plug-in requiring authentication can gate every procedure that reaches
// data; it is left out when absent, so peers without it still decode.
struct InitializeArgs {
  base::Value Config;  // a map from text to values, or any carried value
  std::optional<AuthenticationContext> Auth;
};
struct InitializeReply {
  std::string Error;
};
struct ExecArgs {
  std::string SQL;
  std::optional<AuthenticationContext> Auth;
};
struct ExecReply {
  std::string Error;
};
struct QueryArgs {
  std::string Query;
  std::optional<AuthenticationContext> Auth;
};
struct QueryReply {
  std::optional<RowsResult> Rows;
  std::string Error;
};
struct DialectParserArgs {};
struct DialectParserReply {
  std::optional<DialectParserInfo> Parser;
  std::string Error;
};
struct PingArgs {};
struct PingReply {
  std::string Error;
};

// Procedure names.
inline constexpr std::string_view kMethodConfigure = "Plugin.Configure";
inline constexpr std::string_view kMethodSchema = "Plugin.Schema";
inline constexpr std::string_view kMethodCallFunction = "Plugin.CallFunction";
inline constexpr std::string_view kMethodClose = "Plugin.Close";
inline constexpr std::string_view kMethodDialect = "Plugin.Dialect";
inline constexpr std::string_view kMethodInitialize = "Plugin.Initialize";
inline constexpr std::string_view kMethodExec = "Plugin.Exec";
inline constexpr std::string_view kMethodQuery = "Plugin.Query";
inline constexpr std::string_view kMethodDialectParser = "Plugin.DialectParser";
inline constexpr std::string_view kMethodPing = "Plugin.Ping";

}  // namespace quodra::rpc
