/*
 * Serves the plug-in procedures by checking each call and forwarding it to the provider
 * implementation held in Impl. Most procedures first run Authenticated, which wraps
 * validateAuthentication. They then apply payload limits where they have them, call Impl with a
 * background context, and copy the result or the error text into the reply. ProviderService::Call
 * matches the method name, and the Serve template decodes the argument record, runs the matching
 * member procedure and encodes the reply. Only decoding, encoding and unknown names fail the call
 * itself; every other failure travels in the reply's Error.
 */
#include "rpc/server.h"

#include <algorithm>

#include "base/strings.h"
#include "rpc/records.h"

namespace quodra::rpc {

namespace {

// Yields a pointer into the optional so validation can write subject, issuer and Validated back
// into the caller's argument record; an absent context becomes null, which validateAuthentication
// treats as a missing token.
AuthenticationContext* AuthOf(std::optional<AuthenticationContext>& auth) {
  return auth ? &*auth : nullptr;
}

// Subject for the success logs; empty when no context was sent.
std::string SubjectOf(const std::optional<AuthenticationContext>& auth) {
  return auth ? auth->Subject : std::string();
}

base::Context Background() { return base::Context::Background(); }

}  // namespace

ProviderRPCServer::ProviderRPCServer(std::shared_ptr<Provider> impl, bool requireAuth,
                                     std::string jwksURL, std::vector<std::string> allowedIssuers)
    : Impl(std::move(impl)),
      jwtValidator(std::make_unique<auth::JWTValidator>()),
      logger(log::ForComponent("rpc.server")),
      requireAuth(requireAuth),
      allowedIssuers(std::move(allowedIssuers)),
      jwksURL(std::move(jwksURL)) {}

base::Error ProviderRPCServer::validateAuthentication(AuthenticationContext* auth,
                                                      std::string_view method) {
  // With authentication off every call passes, even when a token is present, and the context is
  // not touched.
  if (!requireAuth) {
    logger->Debug("Authentication not required", "method", method);
    return {};
  }
  // A null context and an empty token are treated the same way.
  if (auth == nullptr || auth->Token.empty()) {
    logger->Warn("Missing authentication token", "method", method);
    return base::Error::Format("authentication required: missing token for method {}", method);
  }
  std::string_view token = auth->Token;
  // Strips one leading "Bearer " scheme prefix; substr tolerates tokens shorter than seven
  // characters, and a bare token passes through unchanged. Example: "Bearer abc" is validated as
  // "abc".
  if (token.substr(0, 7) == "Bearer ") token.remove_prefix(7);
  logger->Info("Validating JWT token for RPC authentication", "method", method, "token_present",
               !token.empty());
  auto [result, err] = jwtValidator->ValidateToken(Background(), token, jwksURL, nullptr);
  // The issuer check runs only when the validator itself succeeded, and an empty allow-list
  // accepts any issuer.
  if (!err && !allowedIssuers.empty() &&
      std::find(allowedIssuers.begin(), allowedIssuers.end(), result.Issuer) ==
          allowedIssuers.end()) {
    err = base::Error::Format("issuer {} is not allowed", result.Issuer);
  }
  // Validator and issuer failures are logged with their real cause, but the caller only ever
  // receives the generic text, so a reply does not say why a token was rejected.
  if (err) {
    logger->Warn("JWT token validation failed", "method", method, "error", err);
    return base::Error::New("invalid token format");
  }
  // Written only on success; on failure the context keeps the values it arrived with.
  auth->Subject = result.Subject;
  auth->Issuer = result.Issuer;
  auth->Validated = true;
  logger->Info("JWT authentication successful", "method", method, "subject", result.Subject,
               "issuer", result.Issuer);
  return {};
}

// Gate for most procedures. True lets the procedure go on. False means replyError now holds
// "authentication failed: " plus the validation message, and the caller must return without
// reaching the implementation.
bool ProviderRPCServer::Authenticated(std::optional<AuthenticationContext>& auth,
                                      std::string_view method, std::string& replyError) {
  base::Error err = validateAuthentication(AuthOf(auth), method);
  if (!err) return true;
  logger->Warn(fmt::format("{} method authentication failed", method), "error", err);
  replyError = fmt::format("authentication failed: {}", err.message());
  return false;
}

// Rules, in order: non-empty, at most kMaxFunctionNameLength bytes, only ASCII letters, digits,
// underscore and hyphen, and no leading digit.
base::Error ProviderRPCServer::validateRPCFunctionName(std::string_view name) {
  if (name.empty()) return base::Error::New("function name cannot be empty");
  if (name.size() > kMaxFunctionNameLength) {
    return base::Error::New("function name too long (max 64 characters)");
  }
  // Walks by decoded rune so a multi-byte character is reported whole, while pos stays a byte
  // offset. Example: "ab€" fails at position 2 with the full character in the message. Any
  // non-ASCII rune fails here.
  for (std::size_t pos = 0; pos < name.size();) {
    int size = 0;
    char32_t r = base::DecodeRune(name.substr(pos), size);
    bool ok = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
              r == '_' || r == '-';
    if (!ok) {
      std::string ch;
      base::AppendRune(ch, r);
      return base::Error::Format("function name contains invalid character '{}' at position {}",
                                 ch, pos);
    }
    pos += static_cast<std::size_t>(size);
  }
  // Runs after the character scan, so "9$" reports the invalid character rather than the leading
  // digit.
  if (name[0] >= '0' && name[0] <= '9') {
    return base::Error::New("function name cannot start with a number");
  }
  return {};
}

namespace {

// Checks every key's length and validates each value one level deeper than the map itself. It
// stops at the first failure; when several exist, the map's iteration order decides which one is
// reported.
base::Error CheckMap(const base::Value::Map& map, int depth, int maxDepth,
                     std::size_t maxStringLength) {
  for (const auto& [key, value] : map) {
    if (key.size() > kMaxConfigKeyLength) {
      return base::Error::Format("configuration key too long: {} characters", key.size());
    }
    QUODRA_RETURN_IF_ERROR(ProviderRPCServer::validateConfigurationDepth(
        value, depth + 1, maxDepth, maxStringLength));
  }
  return {};
}

}  // namespace

// Only the top level is limited by entry count; nested maps have no count limit, while lists are
// capped by kMaxConfigArrayLength.
base::Error ProviderRPCServer::validateConfigurationPayload(const base::Value::Map& config) {
  if (config.size() > kMaxConfigEntries) {
    return base::Error::Format("configuration has too many entries: {} (max: {})", config.size(),
                               kMaxConfigEntries);
  }
  // The map itself stands at depth 0, which never exceeds the maximum.
  return CheckMap(config, 0, kMaxConfigDepth, kMaxConfigStringLength);
}

// Depth is checked first, so an over-deep value fails even when it is a short scalar. A top-level
// value sits at depth 1 and each enclosing map or list adds one. A value reached through ten
// nested keys passes, and one reached through eleven has depth 11 and fails.
base::Error ProviderRPCServer::validateConfigurationDepth(const base::Value& value, int depth,
                                                          int maxDepth,
                                                          std::size_t maxStringLength) {
  if (depth > maxDepth) {
    return base::Error::Format("configuration nesting too deep: {} (max: {})", depth, maxDepth);
  }
  if (value.is_string() && value.as_string().size() > maxStringLength) {
    return base::Error::Format("configuration string value too long: {} characters (max: {})",
                               value.as_string().size(), maxStringLength);
  }
  // Maps recurse through CheckMap, which adds the key-length check; the array cap applies to each
  // list on its own, not to all lists together.
  if (value.is_map()) return CheckMap(value.as_map(), depth, maxDepth, maxStringLength);
  if (value.is_list()) {
    const auto& list = value.as_list();
    if (list.size() > kMaxConfigArrayLength) {
      return base::Error::Format("configuration array too large: {} elements", list.size());
    }
    for (const auto& e : list) {
      QUODRA_RETURN_IF_ERROR(validateConfigurationDepth(e, depth + 1, maxDepth, maxStringLength));
    }
  }
  return {};
}

void ProviderRPCServer::Configure(ConfigureArgs& args, ConfigureReply& reply) {
  // Order is authentication, then payload limits, then the implementation, so an oversized payload
  // from an unauthenticated caller is reported as an authentication failure.
  if (!Authenticated(args.Auth, "Configure", reply.Error)) return;
  if (base::Error err = validateConfigurationPayload(args.Config)) {
    logger->Warn("Configure payload validation failed", "error", err);
    reply.Error = fmt::format("configuration validation failed: {}", err.message());
    return;
  }
  if (base::Error err = Impl->Configure(Background(), args.Config)) {
    logger->Error("Configure method failed", "error", err);
    // Implementation errors pass through as their bare message, unlike the prefixed validation
    // errors above.
    reply.Error = err.message();
    return;
  }
  logger->Info("Configure method completed successfully", "subject", SubjectOf(args.Auth));
}

void ProviderRPCServer::Schema(SchemaArgs& args, SchemaReply& reply) {
  if (!Authenticated(args.Auth, "Schema", reply.Error)) return;
  auto schema = Impl->Schema();
  if (!schema.ok()) {
    logger->Error("Schema method failed", "error", schema.error());
    reply.Error = schema.error().message();
    return;
  }
  reply.Schema = std::move(*schema);
  logger->Info("Schema method completed successfully", "subject", SubjectOf(args.Auth));
}

void ProviderRPCServer::CallFunction(CallFunctionArgs& args, CallFunctionReply& reply) {
  // Authenticates inline rather than through Authenticated so the warning can also name the
  // requested function; the reply text is the same.
  if (base::Error err = validateAuthentication(AuthOf(args.Auth), "CallFunction")) {
    logger->Warn("CallFunction method authentication failed", "function", args.Function, "error",
                 err);
    reply.Error = fmt::format("authentication failed: {}", err.message());
    return;
  }
  // Size is checked before the name, and both only after authentication; an input of exactly
  // kMaxFunctionInputSize passes and one more fails.
  if (args.Input.size() > kMaxFunctionInputSize) {
    logger->Warn("CallFunction payload size limit exceeded", "function", args.Function,
                 "payload_size", args.Input.size(), "max_size", kMaxFunctionInputSize);
    reply.Error = fmt::format("payload size {} exceeds maximum allowed size {}",
                              args.Input.size(), kMaxFunctionInputSize);
    return;
  }
  if (base::Error err = validateRPCFunctionName(args.Function)) {
    logger->Warn("CallFunction invalid function name", "function", args.Function, "error", err);
    reply.Error = fmt::format("invalid function name: {}", err.message());
    return;
  }
  auto output = Impl->CallFunction(Background(), args.Function, args.Input);
  if (!output.ok()) {
    logger->Error("CallFunction method failed", "function", args.Function, "error",
                  output.error());
    reply.Error = output.error().message();
    return;
  }
  reply.Output = std::move(*output);
  logger->Info("CallFunction method completed successfully", "function", args.Function, "subject",
               SubjectOf(args.Auth));
}

void ProviderRPCServer::Close(CloseArgs& args, CloseReply& reply) {
  if (!Authenticated(args.Auth, "Close", reply.Error)) return;
  if (base::Error err = Impl->Close()) {
    logger->Error("Close method failed", "error", err);
    reply.Error = err.message();
    return;
  }
  logger->Info("Close method completed successfully", "subject", SubjectOf(args.Auth));
}

void ProviderRPCServer::Dialect(DialectArgs& args, DialectReply& reply) {
  if (!Authenticated(args.Auth, "Dialect", reply.Error)) return;
  reply.Dialect = Impl->Dialect();
  logger->Info("Dialect method completed successfully", "dialect", reply.Dialect, "subject",
               SubjectOf(args.Auth));
}

void ProviderRPCServer::Initialize(InitializeArgs& args, InitializeReply& reply) {
  if (!Authenticated(args.Auth, "Initialize", reply.Error)) return;
  // Initialize and Exec log nothing themselves; the error text is all the caller sees.
  if (base::Error err = Impl->Initialize(Background(), args.Config)) reply.Error = err.message();
}

void ProviderRPCServer::Exec(ExecArgs& args, ExecReply& reply) {
  if (!Authenticated(args.Auth, "Exec", reply.Error)) return;
  if (base::Error err = Impl->Exec(Background(), args.SQL)) reply.Error = err.message();
}

void ProviderRPCServer::Query(QueryArgs& args, QueryReply& reply) {
  if (!Authenticated(args.Auth, "Query", reply.Error)) return;
  auto rows = Impl->Query(Background(), args.Query);
  if (!rows.ok()) {
    reply.Error = rows.error().message();
    return;
  }
  // Owning the cursor in this frame keeps it alive for every use of the finish lambda below.
  std::unique_ptr<provider::Rows> cursor = std::move(*rows);
  // Every path from here closes the rows once; the outcome of Close is ignored.
  auto finish = [&](const base::Error& err) {
    if (err) reply.Error = err.message();
    (void)cursor->Close();
  };
  auto columns = cursor->Columns();
  if (!columns.ok()) return finish(columns.error());
  RowsResult result;
  result.Columns = std::move(*columns);
  while (cursor->Next()) {
    // Each row gets one cell per reported column, and Scan writes through pointers to those cells,
    // so the row must stay in place until Scan returns.
    std::vector<base::Value> row(result.Columns.size());
    std::vector<provider::ScanDestination> dest;
    dest.reserve(row.size());
    for (auto& cell : row) dest.emplace_back(&cell);
    if (base::Error err = cursor->Scan(dest)) return finish(err);
    result.Rows.push_back(std::move(row));
  }
  // Err reports a failure that ended the Next loop early; without it a cut-short result would look
  // complete.
  if (base::Error err = cursor->Err()) return finish(err);
  // Rows are published only on full success; any error leaves reply.Rows untouched and drops the
  // rows collected so far.
  reply.Rows = std::move(result);
  finish({});
}

// DialectParser and Ping skip authentication and call the implementation whatever requireAuth
// says. The parser object is only tested for presence, and the reply carries the dialect with
// fixed name and version text.
void ProviderRPCServer::DialectParser(DialectParserArgs&, DialectParserReply& reply) {
  if (Impl->DialectParser() == nullptr) {
    reply.Error = "dialect parser not available";
    return;
  }
  reply.Parser = DialectParserInfo{"default", Impl->Dialect(), "1.0.0"};
}

void ProviderRPCServer::Ping(PingArgs&, PingReply& reply) {
  if (base::Error err = Impl->Ping(Background())) reply.Error = err.message();
}

// ---- ProviderService ----

namespace {

// Shared body of every procedure: build default Args, fill them from the record, run the member
// procedure on the server, and encode what it left in Reply.
template <typename Args, typename Reply>
base::Result<RecordWriter> Serve(ProviderRPCServer& server,
                                 void (ProviderRPCServer::*procedure)(Args&, Reply&),
                                 std::string_view method, const RecordReader& r) {
  Args args;
  Decode(r, args);
  // Decode reports through the reader's error state rather than a return value, so this check must
  // follow it.
  if (base::Error err = r.error()) {
    return base::Error::Wrapf(err, "failed to decode arguments of {}", method);
  }
  Reply reply;
  (server.*procedure)(args, reply);
  // Procedure failures live inside the reply, so from here on only encoding can fail the call.
  RecordWriter w;
  if (base::Error err = Encode(reply, w)) {
    return base::Error::Wrapf(err, "failed to encode reply of {}", method);
  }
  return w;
}

}  // namespace

// Compares the name against each method constant in turn; the first match wins, and a name
// matching none fails the call.
base::Result<RecordWriter> ProviderService::Call(std::string_view method, const RecordReader& args) {
  // Requires a non-null server_.
  ProviderRPCServer& s = *server_;
  using S = ProviderRPCServer;
  if (method == kMethodConfigure) return Serve(s, &S::Configure, method, args);
  if (method == kMethodSchema) return Serve(s, &S::Schema, method, args);
  if (method == kMethodCallFunction) return Serve(s, &S::CallFunction, method, args);
  if (method == kMethodClose) return Serve(s, &S::Close, method, args);
  if (method == kMethodDialect) return Serve(s, &S::Dialect, method, args);
  if (method == kMethodInitialize) return Serve(s, &S::Initialize, method, args);
  if (method == kMethodExec) return Serve(s, &S::Exec, method, args);
  if (method == kMethodQuery) return Serve(s, &S::Query, method, args);
  if (method == kMethodDialectParser) return Serve(s, &S::DialectParser, method, args);
  if (method == kMethodPing) return Serve(s, &S::Ping, method, args);
  return base::Error::Format("unknown method {}", method);
}

}  // namespace quodra::rpc
