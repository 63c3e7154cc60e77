/*
 * Answers the SQL provider plug-ins' function calls: CallSQLFunction parses the JSON input, picks
 * a branch by the function name, checks the members that branch needs, calls the matching
 * SQLFunctions callback and writes its outcome as JSON text. Import adds the type and id checks
 * and reports their failures as ImportFailure answers rather than errors. RunTransactions runs
 * statements through exec one at a time and rolls back at the first failure. SQLProviderSchema
 * builds the schema these plug-ins report.
 */
#include "common/sql_functions.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cli/build_values.h"

namespace quodra::plugins {

namespace {

using ordered_json = nlohmann::ordered_json;

// The text member `key` of a JSON object input; fails when missing.
base::Result<std::string> TextMember(const base::Value& input, std::string_view function,
                                     std::string_view key) {
  // A member that is present but not a string counts as missing, so {"sql":1} fails the same way
  // as no "sql" at all.
  const base::Value* v = input.Find(key);
  if (v == nullptr || !v->is_string()) {
    return base::Error::Format("{}: input needs the text member \"{}\"", function, key);
  }
  return v->as_string();
}

// Gives {"columns":[...],"rows":[[...],...]}, with each cell converted by base::ToJSON and the
// rows kept in order; ordered_json keeps "columns" ahead of "rows" in the text.
ordered_json RowsJSON(const rpc::RowsResult& t) {
  ordered_json rows = ordered_json::array();
  for (const auto& row : t.Rows) {
    ordered_json r = ordered_json::array();
    for (const auto& cell : row) r.push_back(base::ToJSON(cell));
    rows.push_back(std::move(r));
  }
  ordered_json out;
  out["columns"] = t.Columns;
  out["rows"] = std::move(rows);
  return out;
}

base::Result<std::string> Import(const SQLFunctions& functions, const base::Value& input) {
  ImportRequest req;
  QUODRA_ASSIGN_OR_RETURN(req.type, TextMember(input, "Import", "resource_type"));
  QUODRA_ASSIGN_OR_RETURN(req.id, TextMember(input, "Import", "resource_id"));
  // Both "options" and "resolve_dependencies" are optional; a non-bool value is ignored and the
  // default false stays.
  if (const base::Value* opts = input.Find("options")) {
    if (const base::Value* r = opts->Find("resolve_dependencies"); r && r->is_bool()) {
      req.resolveDependencies = r->as_bool();
    }
  }
  const auto& types = functions.importTypes;
  // The type check runs before the id check, so an unsupported type with an empty id reports the
  // type. Both failures come back as a successful Result holding {"success":false,...}; for types
  // {"table","view"} and type "index" the message is "unsupported resource type: index (supported:
  // table, view)".
  if (std::find(types.begin(), types.end(), req.type) == types.end()) {
    return ImportFailure(fmt::format("unsupported resource type: {} (supported: {})", req.type,
                                     base::Join(types, ", ")));
  }
  if (req.id.empty()) return ImportFailure("resource_id is required");
  return functions.import(req);
}

// The list of texts `key` of a JSON object input; fails when missing.
base::Result<std::vector<std::string>> TextListMember(const base::Value& input,
                                                      std::string_view function,
                                                      std::string_view key) {
  const base::Value* v = input.Find(key);
  std::vector<std::string> texts;
  // The loop stops at the first non-string item, and the size comparison then fails, so ["a",1]
  // and a non-list both give the error; an empty list passes with no texts.
  if (v != nullptr && v->is_list()) {
    for (const auto& item : v->as_list()) {
      if (!item.is_string()) break;
      texts.push_back(item.as_string());
    }
    if (texts.size() == v->as_list().size()) return texts;
  }
  return base::Error::Format("{}: input needs the list of texts \"{}\"", function, key);
}

std::string TransactionsJSON(const rpc::TransactionsRun& run) {
  ordered_json out;
  out["committed"] = run.Committed;
  // "error" and "rolled_back" are written only after a failure; a run with no failure gives just
  // {"committed":n}.
  if (run.Failed) {
    out["error"] = run.Failed.message();
    out["rolled_back"] = run.RolledBack;
  }
  return base::WriteJSON(out);
}

}  // namespace

rpc::TransactionsRun RunTransactions(const std::function<base::Error(const std::string&)>& exec,
                                     const std::vector<std::string>& statements) {
  rpc::TransactionsRun run;
  for (const auto& s : statements) {
    // Statements after the failing one are not run, and Committed counts only those before it:
    // with three statements and the second failing, Committed is 1. RolledBack is true when
    // exec("ROLLBACK") returns no error.
    if (base::Error err = exec(rpc::TransactionText(s))) {
      run.Failed = std::move(err);
      run.RolledBack = !exec("ROLLBACK");
      return run;
    }
    ++run.Committed;
  }
  return run;
}

base::Result<std::string> CallSQLFunction(const SQLFunctions& functions,
                                          std::string_view function, std::string_view input) {
  // Every branch needs valid JSON, including "ping", which reads no members; a parse failure is
  // wrapped with the function's name.
  auto parsed = base::ParseJSON(input);
  if (!parsed.ok()) {
    return base::Error::Wrapf(parsed.error(), "invalid input for {}", function);
  }
  const base::Value& in = *parsed;
  if (function == "exec") {
    QUODRA_ASSIGN_OR_RETURN(std::string sql, TextMember(in, function, "sql"));
    // A failed exec is returned as the call's error, not as a JSON answer.
    QUODRA_RETURN_IF_ERROR(functions.exec(sql));
    return std::string(R"({"success":true})");
  }
  if (function == rpc::kExecTransactionsFunction) {
    QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> texts,
                            TextListMember(in, function, "transactions"));
    return TransactionsJSON(functions.transactions(texts));
  }
  if (function == "query") {
    QUODRA_ASSIGN_OR_RETURN(std::string sql, TextMember(in, function, "query"));
    QUODRA_ASSIGN_OR_RETURN(rpc::RowsResult rows, functions.query(sql));
    return base::WriteJSON(RowsJSON(rows));
  }
  if (function == "ping") {
    QUODRA_RETURN_IF_ERROR(functions.ping());
    return std::string(R"({"status":"ok"})");
  }
  if (function == "Import") return Import(functions, in);
  // Function names are matched exactly, including letter case.
  return base::Error::Format("unsupported function: {}", function);
}

std::string ImportFailure(std::string_view message) {
  ordered_json out;
  out["success"] = false;
  out["error"] = message;
  return base::WriteJSON(out);
}

std::string ImportSuccess(ordered_json result) {
  ordered_json out;
  out["success"] = true;
  out["import_result"] = std::move(result);
  return base::WriteJSON(out);
}

rpc::ProviderSchema SQLProviderSchema(std::string name, const std::vector<ResourceType>& types,
                                      const std::string& stateSchema, std::string configSchema) {
  rpc::ProviderSchema s;
  s.Name = std::move(name);
  s.Version = QUODRA_BUILD_VERSION;
  s.Protocol = "netrpc";
  s.Type = "database";
  s.SupportedFunctions = {"exec", "query", "ping", "Import"};
  for (const auto& type : types) {
    rpc::ResourceTypeDefinition t;
    t.Name = type.name;
    t.Description = type.description;
    // Every type gets the same config schema, one with a single "name" string property, and only
    // the "import" operation; stateSchema is copied into each type, while configSchema is moved in
    // once.
    t.ConfigSchema = R"({"type":"object","properties":{"name":{"type":"string"}}})";
    t.StateSchema = stateSchema;
    t.Operations = {"import"};
    s.ResourceTypes.push_back(std::move(t));
  }
  s.ConfigSchema = std::move(configSchema);
  return s;
}

}  // namespace quodra::plugins
