/*
 * Implements the host-side stub for a plug-in. Each ProviderRPCClient operation fills an args
 * record and sends it through Invoke, which encodes it, makes one CallClient call and decodes the
 * reply. The operation then turns the reply's Error text into an error. Query replies become an
 * RPCRowsAdapter, which walks the rows held in memory. ExecuteStatement and ExecuteTransactions
 * send JSON text through CallFunction; ExecuteTransactions probes once and caches the answer in
 * transactionsOffered.
 */
#include "rpc/client.h"

#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "rpc/records.h"

namespace quodra::rpc {

namespace {

// One procedure call: encode, send, decode. Fails with the transport's
// error or an encoding failure; the reply's own Error is the caller's.
template <typename Reply, typename Args>
base::Result<Reply> Invoke(platform::plugin::CallClient& client, std::string_view method,
                           const Args& args) {
  RecordWriter w;
  if (base::Error err = Encode(args, w)) {
    return base::Error::Wrapf(err, "failed to encode arguments of {}", method);
  }
  // A failed call returns the transport's error before any decoding is tried.
  auto record = client.Call(method, w);
  if (!record.ok()) return record.error();
  Reply reply;
  // Decode reports nothing itself; any decoding failure is left on the record and read back on the
  // next line.
  Decode(*record, reply);
  if (base::Error err = record->error()) {
    return base::Error::Wrapf(err, "failed to decode reply to {}", method);
  }
  return reply;
}

// The error rule: the transport's error, else the reply's Error text.
template <typename Reply, typename Args>
base::Error InvokeForError(platform::plugin::CallClient& client, std::string_view method,
                           const Args& args) {
  auto reply = Invoke<Reply>(client, method, args);
  if (!reply.ok()) return reply.error();
  // An empty Error text means success; otherwise the text becomes a new error with no wrapping.
  if (!reply->Error.empty()) return base::Error::New(reply->Error);
  return {};
}

}  // namespace

// ---- RPCRowsAdapter ----

base::Error RPCRowsAdapter::Close() {
  // Closing only sets the flag; the rows stay in memory, and Err still reads them.
  closed = true;
  return {};
}

base::Result<std::vector<std::string>> RPCRowsAdapter::Columns() {
  if (closed) return base::Error::New("rows are closed");
  if (!result) return base::Error::New("no result data");
  return result->Columns;
}

base::Error RPCRowsAdapter::Err() {
  if (result && !result->Error.empty()) return base::Error::New(result->Error);
  return {};
}

bool RPCRowsAdapter::Next() {
  if (closed || !result) return false;
  // currentRow starts at -1, so the first Next lands on row 0. With 3 rows it goes 0, 1, 2; at 2
  // the check 2+1 >= 3 stops it, and row 2 stays current.
  if (currentRow + 1 >= static_cast<std::int64_t>(result->Rows.size())) return false;
  ++currentRow;
  return true;
}

base::Error RPCRowsAdapter::Scan(const std::vector<provider::ScanDestination>& destinations) {
  if (closed) return base::Error::New("rows are closed");
  // Scan before the first Next sees currentRow -1 and fails here.
  if (!result || currentRow < 0 || currentRow >= static_cast<std::int64_t>(result->Rows.size())) {
    return base::Error::New("no current row");
  }
  const auto& row = result->Rows[static_cast<std::size_t>(currentRow)];
  // The counts must match exactly; a shorter destination list is refused rather than filling a
  // prefix.
  if (destinations.size() != row.size()) {
    return base::Error::Format("column count mismatch: expected {}, got {}", row.size(),
                               destinations.size());
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    const base::Value& v = row[i];
    const auto& dest = destinations[i];
    // The destination's variant alternative picks the conversion; other alternatives fall through
    // untouched.
    if (auto* any = std::get_if<base::Value*>(&dest)) {
      **any = v;
    } else if (auto* text = std::get_if<std::string*>(&dest)) {
      // A null leaves the text unchanged; any other value is stored in its default text form.
      if (!v.is_null()) **text = base::FormatValue(v);
    } else if (auto* integer = std::get_if<std::int64_t*>(&dest)) {
      if (v.is_int()) {
        **integer = v.as_int();
      } else if (v.is_double()) {
        // The bounds are -2^63 and 2^63, both exact doubles. NaN fails every comparison and
        // infinities fall outside, so both are skipped. For example, 3.9 stores 3 and -2.5 stores
        // -2.
        double d = v.as_double();
        // Only floats whose truncation fits: no conversion fails, so the
        // others leave the destination as it was.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          **integer = static_cast<std::int64_t>(std::trunc(d));
        }
      }
    }
  }
  return {};
}

// ---- ProviderRPCClient ----

base::Result<std::string> ProviderRPCClient::CallFunction(const base::Context&,
                                                          std::string_view function,
                                                          std::string_view input) {
  CallFunctionArgs args;
  args.Function = std::string(function);
  args.Input = std::string(input);
  auto reply = Invoke<CallFunctionReply>(*client, kMethodCallFunction, args);
  if (!reply.ok()) return reply.error();
  // Output is returned only when the reply carries no Error text.
  if (!reply->Error.empty()) return base::Error::New(reply->Error);
  return std::move(reply->Output);
}

base::Error ProviderRPCClient::Close() {
  return InvokeForError<CloseReply>(*client, kMethodClose, CloseArgs{});
}

base::Error ProviderRPCClient::Configure(const base::Context&, const base::Value::Map& config) {
  ConfigureArgs args;
  args.Config = config;
  return InvokeForError<ConfigureReply>(*client, kMethodConfigure, args);
}

std::string ProviderRPCClient::Dialect() {
  auto reply = Invoke<DialectReply>(*client, kMethodDialect, DialectArgs{});
  // A transport failure and a reply error both give "unknown", so callers cannot tell them from a
  // plug-in that names that dialect.
  if (!reply.ok() || !reply->Error.empty()) return "unknown";
  return reply->Dialect;
}

std::shared_ptr<provider::DialectParser> ProviderRPCClient::DialectParser() {
  auto reply = Invoke<DialectParserReply>(*client, kMethodDialectParser, DialectParserArgs{});
  // Any failure falls back to the generic parser instead of an error.
  if (!reply.ok() || !reply->Error.empty()) return std::make_shared<StubDialectParser>();
  return NewRPCDialectParserAdapter(reply->Parser);
}

base::Error ProviderRPCClient::Exec(const base::Context&, std::string_view sql) {
  ExecArgs args;
  args.SQL = std::string(sql);
  return InvokeForError<ExecReply>(*client, kMethodExec, args);
}

base::Error ProviderRPCClient::Initialize(const base::Context&, const base::Value& config) {
  InitializeArgs args;
  args.Config = config;
  return InvokeForError<InitializeReply>(*client, kMethodInitialize, args);
}

base::Error ProviderRPCClient::Ping(const base::Context&) {
  return InvokeForError<PingReply>(*client, kMethodPing, PingArgs{});
}

base::Result<std::unique_ptr<provider::Rows>> ProviderRPCClient::Query(const base::Context&,
                                                                       std::string_view sql) {
  QueryArgs args;
  args.Query = std::string(sql);
  auto reply = Invoke<QueryReply>(*client, kMethodQuery, args);
  if (!reply.ok()) return reply.error();
  if (!reply->Error.empty()) return base::Error::New(reply->Error);
  // The reply's optional rows move into the adapter; absent rows make Columns fail with "no result
  // data".
  return std::unique_ptr<provider::Rows>(std::make_unique<RPCRowsAdapter>(std::move(reply->Rows)));
}

base::Result<std::optional<ProviderSchema>> ProviderRPCClient::Schema() {
  auto reply = Invoke<SchemaReply>(*client, kMethodSchema, SchemaArgs{});
  if (!reply.ok()) return reply.error();
  if (!reply->Error.empty()) return base::Error::New(reply->Error);
  return std::move(reply->Schema);
}

base::Result<base::Value> ProviderRPCClient::ExecuteStatement(const base::Context& ctx,
                                                             std::string_view statement) {
  // The JSON writer builds the input, so quotes and backslashes in the statement are escaped.
  const std::string input =
      base::WriteJSON(base::Value(base::Value::Map{{"sql", base::Value(std::string(statement))}}));
  QUODRA_ASSIGN_OR_RETURN(std::string output, CallFunction(ctx, "exec", input));
  // An empty answer is taken as a null value, not as a JSON parse failure.
  if (output.empty()) return base::Value();
  auto decoded = base::ParseJSON(output);
  if (!decoded.ok()) return base::Error::Wrap(decoded.error(), "invalid answer of exec");
  return decoded;
}

namespace {

// The answer of "exec_transactions" to `count` texts; fails when it is not
// one the function gives.
base::Result<TransactionsRun> DecodeTransactionsRun(std::string_view output, std::size_t count) {
  auto invalid = [] { return base::Error::New("invalid answer of exec_transactions"); };
  auto decoded = base::ParseJSON(output);
  if (!decoded.ok()) return base::Error::Wrap(decoded.error(), "invalid answer of exec_transactions");
  const base::Value* committed = decoded->Find("committed");
  // The count may decode as signed or unsigned, and a negative signed value is refused.
  if (committed == nullptr || !(committed->is_int() || committed->is_uint())) return invalid();
  if (committed->is_int() && committed->as_int() < 0) return invalid();
  TransactionsRun run;
  run.Committed = committed->is_int() ? static_cast<std::size_t>(committed->as_int())
                                      : static_cast<std::size_t>(committed->as_uint());
  const base::Value* error = decoded->Find("error");
  if (error == nullptr) {
    // Without "error", every text must have committed; for example, 3 texts need "committed":3.
    if (run.Committed != count) return invalid();
    return run;
  }
  const base::Value* rolledBack = decoded->Find("rolled_back");
  // With "error", the answer also needs a boolean "rolled_back", and fewer commits than texts. For
  // 3 texts, {"committed":1,"error":"x","rolled_back":true} gives Failed "x" and RolledBack true.
  if (!error->is_string() || rolledBack == nullptr || !rolledBack->is_bool() ||
      run.Committed >= count) {
    return invalid();
  }
  run.Failed = base::Error::New(error->as_string());
  run.RolledBack = rolledBack->as_bool();
  return run;
}

}  // namespace

base::Result<std::optional<TransactionsRun>> ProviderRPCClient::ExecuteTransactions(
    const base::Context& ctx, const std::vector<std::string>& statements) {
  // The probe runs only while the answer is unknown; after that, the cached true or false decides
  // every later call.
  if (!transactionsOffered) {
    // Nothing can run on an empty list, whatever the plug-in makes of it.
    auto probe = CallFunction(ctx, kExecTransactionsFunction, R"({"transactions":[]})");
    // With count 0, only {"committed":0} without "error" decodes. A transport failure here also
    // records false for good.
    transactionsOffered = probe.ok() && DecodeTransactionsRun(*probe, 0).ok();
  }
  // A plug-in without the function gives an empty optional, not an error.
  if (!*transactionsOffered) return std::optional<TransactionsRun>();
  base::Value::List texts;
  texts.reserve(statements.size());
  // Each statement becomes one JSON string in the "transactions" list, in the caller's order.
  for (const auto& s : statements) texts.emplace_back(s);
  const std::string input =
      base::WriteJSON(base::Value(base::Value::Map{{"transactions", base::Value(std::move(texts))}}));
  QUODRA_ASSIGN_OR_RETURN(std::string output,
                          CallFunction(ctx, kExecTransactionsFunction, input));
  // The answer is checked against the number of statements sent, so a count that disagrees with it
  // fails.
  QUODRA_ASSIGN_OR_RETURN(TransactionsRun run, DecodeTransactionsRun(output, statements.size()));
  return std::optional<TransactionsRun>(std::move(run));
}

}  // namespace quodra::rpc
