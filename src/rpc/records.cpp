/*
 * Converts each argument and reply record to and from named fields, with one Encode and one Decode
 * per type using the same names on both sides. Optional nested values (Auth, Schema, Parser, Rows)
 * travel as sub-records that are written only when present. On decode, a missing sub-record resets
 * the optional, so a reused object never keeps an old value. Encoders of plain fields cannot fail;
 * only those carrying loosely typed values (rows, config maps) pass on the writer's error.
 */
#include "rpc/records.h"

namespace quodra::rpc {

namespace {

// An empty optional writes no field at all rather than an empty record, which is what lets
// DecodeOptional tell absence from presence. The inner Encode's return value is not looked at, so
// this helper only suits types whose Encode returns nothing.
template <typename T>
void EncodeOptional(std::string_view name, const std::optional<T>& v, RecordWriter& w) {
  if (!v) return;
  RecordWriter sub;
  Encode(*v, sub);
  w.Record(name, sub);
}

template <typename T>
void DecodeOptional(const RecordReader& r, std::string_view name, std::optional<T>& v) {
  // A present sub-record replaces v with a fresh default value before decoding, so fields missing
  // from the record end up default instead of keeping a previous value.
  auto sub = r.Record(name);
  if (!sub) {
    v.reset();
    return;
  }
  v.emplace();
  Decode(*sub, *v);
}

// Records made only of an optional Auth.
base::Error EncodeAuthOnly(const std::optional<AuthenticationContext>& auth, RecordWriter& w) {
  // Never fails; shared by SchemaArgs, CloseArgs and DialectArgs, whose only field is Auth.
  EncodeOptional("Auth", auth, w);
  return {};
}

// Replies made only of an Error text.
base::Error EncodeErrorOnly(const std::string& error, RecordWriter& w) {
  // Used by each reply whose only field is Error: Configure, Close, Initialize, Exec and Ping.
  w.Text("Error", error);
  return {};
}

}  // namespace

void Encode(const AuthenticationContext& v, RecordWriter& w) {
  w.Text("Token", v.Token);
  w.Text("Subject", v.Subject);
  w.Text("Issuer", v.Issuer);
  w.TextList("Scopes", v.Scopes);
  w.Bool("Validated", v.Validated);
}

void Decode(const RecordReader& r, AuthenticationContext& v) {
  v.Token = r.Text("Token");
  v.Subject = r.Text("Subject");
  v.Issuer = r.Text("Issuer");
  v.Scopes = r.TextList("Scopes");
  v.Validated = r.Bool("Validated");
}

void Encode(const ProviderSchema& v, RecordWriter& w) {
  w.Text("Name", v.Name);
  w.Text("Version", v.Version);
  w.Text("Protocol", v.Protocol);
  w.Text("Type", v.Type);
  w.TextList("SupportedFunctions", v.SupportedFunctions);
  // Each resource type becomes its own sub-record in a list, so its Name and ConfigSchema do not
  // clash with the top-level fields of the same names.
  std::vector<RecordWriter> types;
  for (const auto& t : v.ResourceTypes) {
    RecordWriter tw;
    tw.Text("Name", t.Name);
    tw.Text("Description", t.Description);
    tw.Bytes("ConfigSchema", t.ConfigSchema);
    tw.Bytes("StateSchema", t.StateSchema);
    tw.TextList("Operations", t.Operations);
    types.push_back(std::move(tw));
  }
  w.RecordList("ResourceTypes", types);
  w.Bytes("ConfigSchema", v.ConfigSchema);
}

void Decode(const RecordReader& r, ProviderSchema& v) {
  v.Name = r.Text("Name");
  v.Version = r.Text("Version");
  v.Protocol = r.Text("Protocol");
  v.Type = r.Text("Type");
  v.SupportedFunctions = r.TextList("SupportedFunctions");
  // Cleared first because the loop appends; without it, decoding into a reused schema would keep
  // the old types ahead of the new ones.
  v.ResourceTypes.clear();
  for (const auto& tr : r.RecordList("ResourceTypes")) {
    ResourceTypeDefinition t;
    t.Name = tr.Text("Name");
    t.Description = tr.Text("Description");
    t.ConfigSchema = tr.Bytes("ConfigSchema");
    t.StateSchema = tr.Bytes("StateSchema");
    t.Operations = tr.TextList("Operations");
    v.ResourceTypes.push_back(std::move(t));
  }
  v.ConfigSchema = r.Bytes("ConfigSchema");
}

void Encode(const DialectParserInfo& v, RecordWriter& w) {
  w.Text("Name", v.Name);
  w.Text("SupportedDialect", v.SupportedDialect);
  w.Text("Version", v.Version);
}

void Decode(const RecordReader& r, DialectParserInfo& v) {
  v.Name = r.Text("Name");
  v.SupportedDialect = r.Text("SupportedDialect");
  v.Version = r.Text("Version");
}

base::Error Encode(const RowsResult& v, RecordWriter& w) {
  w.TextList("Columns", v.Columns);
  // Rows holds loosely typed cells and is the only step here that can fail; on failure the
  // function returns before the Error field is written.
  QUODRA_RETURN_IF_ERROR(w.AnyRows("Rows", v.Rows));
  w.Text("Error", v.Error);
  return {};
}

void Decode(const RecordReader& r, RowsResult& v) {
  v.Columns = r.TextList("Columns");
  v.Rows = r.AnyRows("Rows");
  v.Error = r.Text("Error");
}

base::Error Encode(const ConfigureArgs& v, RecordWriter& w) {
  QUODRA_RETURN_IF_ERROR(w.AnyMap("Config", v.Config));
  EncodeOptional("Auth", v.Auth, w);
  return {};
}

void Decode(const RecordReader& r, ConfigureArgs& v) {
  v.Config = r.AnyMap("Config");
  DecodeOptional(r, "Auth", v.Auth);
}

base::Error Encode(const ConfigureReply& v, RecordWriter& w) { return EncodeErrorOnly(v.Error, w); }
void Decode(const RecordReader& r, ConfigureReply& v) { v.Error = r.Text("Error"); }

base::Error Encode(const SchemaArgs& v, RecordWriter& w) { return EncodeAuthOnly(v.Auth, w); }
void Decode(const RecordReader& r, SchemaArgs& v) { DecodeOptional(r, "Auth", v.Auth); }

base::Error Encode(const SchemaReply& v, RecordWriter& w) {
  EncodeOptional("Schema", v.Schema, w);
  w.Text("Error", v.Error);
  return {};
}

void Decode(const RecordReader& r, SchemaReply& v) {
  DecodeOptional(r, "Schema", v.Schema);
  v.Error = r.Text("Error");
}

base::Error Encode(const CallFunctionArgs& v, RecordWriter& w) {
  w.Text("Function", v.Function);
  w.Bytes("Input", v.Input);
  EncodeOptional("Auth", v.Auth, w);
  return {};
}

void Decode(const RecordReader& r, CallFunctionArgs& v) {
  v.Function = r.Text("Function");
  v.Input = r.Bytes("Input");
  DecodeOptional(r, "Auth", v.Auth);
}

base::Error Encode(const CallFunctionReply& v, RecordWriter& w) {
  w.Bytes("Output", v.Output);
  w.Text("Error", v.Error);
  return {};
}

void Decode(const RecordReader& r, CallFunctionReply& v) {
  v.Output = r.Bytes("Output");
  v.Error = r.Text("Error");
}

base::Error Encode(const CloseArgs& v, RecordWriter& w) { return EncodeAuthOnly(v.Auth, w); }
void Decode(const RecordReader& r, CloseArgs& v) { DecodeOptional(r, "Auth", v.Auth); }
base::Error Encode(const CloseReply& v, RecordWriter& w) { return EncodeErrorOnly(v.Error, w); }
void Decode(const RecordReader& r, CloseReply& v) { v.Error = r.Text("Error"); }

base::Error Encode(const DialectArgs& v, RecordWriter& w) { return EncodeAuthOnly(v.Auth, w); }
void Decode(const RecordReader& r, DialectArgs& v) { DecodeOptional(r, "Auth", v.Auth); }

base::Error Encode(const DialectReply& v, RecordWriter& w) {
  w.Text("Dialect", v.Dialect);
  w.Text("Error", v.Error);
  return {};
}

void Decode(const RecordReader& r, DialectReply& v) {
  v.Dialect = r.Text("Dialect");
  v.Error = r.Text("Error");
}

base::Error Encode(const InitializeArgs& v, RecordWriter& w) {
  // The decoder reads Config with the same allowTopMap setting, keeping both sides symmetric;
  // ConfigureArgs carries its config through AnyMap instead.
  QUODRA_RETURN_IF_ERROR(w.Any("Config", v.Config, /*allowTopMap=*/true));
  EncodeOptional("Auth", v.Auth, w);
  return {};
}

void Decode(const RecordReader& r, InitializeArgs& v) {
  v.Config = r.Any("Config", /*allowTopMap=*/true);
  DecodeOptional(r, "Auth", v.Auth);
}

base::Error Encode(const InitializeReply& v, RecordWriter& w) { return EncodeErrorOnly(v.Error, w); }
void Decode(const RecordReader& r, InitializeReply& v) { v.Error = r.Text("Error"); }

base::Error Encode(const ExecArgs& v, RecordWriter& w) {
  w.Text("SQL", v.SQL);
  EncodeOptional("Auth", v.Auth, w);
  return {};
}

void Decode(const RecordReader& r, ExecArgs& v) {
  v.SQL = r.Text("SQL");
  DecodeOptional(r, "Auth", v.Auth);
}

base::Error Encode(const ExecReply& v, RecordWriter& w) { return EncodeErrorOnly(v.Error, w); }
void Decode(const RecordReader& r, ExecReply& v) { v.Error = r.Text("Error"); }

base::Error Encode(const QueryArgs& v, RecordWriter& w) {
  w.Text("Query", v.Query);
  EncodeOptional("Auth", v.Auth, w);
  return {};
}

void Decode(const RecordReader& r, QueryArgs& v) {
  v.Query = r.Text("Query");
  DecodeOptional(r, "Auth", v.Auth);
}

base::Error Encode(const QueryReply& v, RecordWriter& w) {
  // Encoded by hand instead of through EncodeOptional because Encode(RowsResult) can fail and that
  // helper would drop the error; on failure no Rows field is added.
  if (v.Rows) {
    RecordWriter rows;
    QUODRA_RETURN_IF_ERROR(Encode(*v.Rows, rows));
    w.Record("Rows", rows);
  }
  w.Text("Error", v.Error);
  return {};
}

void Decode(const RecordReader& r, QueryReply& v) {
  // Decoding has no error to lose, so the generic helper serves here.
  DecodeOptional(r, "Rows", v.Rows);
  v.Error = r.Text("Error");
}

// Parser and ping arguments have no fields: nothing is written, and decoding leaves the record
// untouched.
base::Error Encode(const DialectParserArgs&, RecordWriter&) { return {}; }
void Decode(const RecordReader&, DialectParserArgs&) {}

base::Error Encode(const DialectParserReply& v, RecordWriter& w) {
  EncodeOptional("Parser", v.Parser, w);
  w.Text("Error", v.Error);
  return {};
}

void Decode(const RecordReader& r, DialectParserReply& v) {
  DecodeOptional(r, "Parser", v.Parser);
  v.Error = r.Text("Error");
}

base::Error Encode(const PingArgs&, RecordWriter&) { return {}; }
void Decode(const RecordReader&, PingArgs&) {}
base::Error Encode(const PingReply& v, RecordWriter& w) { return EncodeErrorOnly(v.Error, w); }
void Decode(const RecordReader& r, PingReply& v) { v.Error = r.Text("Error"); }

}  // namespace quodra::rpc
