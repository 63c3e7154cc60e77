// The plug-in side of the protocol: ProviderRPCServer wraps a provider
// implementation and serves the procedures of the service "Plugin".
//
// Before it calls the implementation it authenticates the procedures that
// reach data (when authentication is required), checks configuration
// payloads and function-call inputs against fixed limits, and turns every
// failure into the reply's Error text, so that no procedure fails at the
// transport level. The implementation is always called with a fresh
// background context. The server keeps no mutable state of its own, so the
// transport may run several procedures at once; the implementation then
// receives concurrent calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt_validator.h"
#include "log/logger.h"
#include "platform/plugin/connection.h"
#include "rpc/plugin.h"

namespace quodra::rpc {

// Payload limits (lengths in bytes).
constexpr std::size_t kMaxConfigEntries = 1000;
constexpr int kMaxConfigDepth = 10;
constexpr std::size_t kMaxConfigStringLength = 10240;
constexpr std::size_t kMaxConfigKeyLength = 256;
constexpr std::size_t kMaxConfigArrayLength = 1000;
constexpr std::size_t kMaxFunctionInputSize = 10485760;  // 10 MiB
constexpr std::size_t kMaxFunctionNameLength = 64;

class ProviderRPCServer {
 public:
  // NewProviderRPCServer. With `requireAuth` every procedure but Ping and
  // DialectParser needs a token that the validator accepts against
  // `jwksURL` (and, when `allowedIssuers` is not empty, from one of them).
  ProviderRPCServer(std::shared_ptr<Provider> impl, bool requireAuth, std::string jwksURL,
                    std::vector<std::string> allowedIssuers);

  // Each procedure fills its reply; failures go into the reply's Error.
  // Authentication writes the validated subject, issuer and Validated flag
  // into the call's own argument record.
  void Configure(ConfigureArgs& args, ConfigureReply& reply);
  void Schema(SchemaArgs& args, SchemaReply& reply);
  void CallFunction(CallFunctionArgs& args, CallFunctionReply& reply);
  void Close(CloseArgs& args, CloseReply& reply);
  void Dialect(DialectArgs& args, DialectReply& reply);
  void Initialize(InitializeArgs& args, InitializeReply& reply);
  void Exec(ExecArgs& args, ExecReply& reply);
  void Query(QueryArgs& args, QueryReply& reply);
  void DialectParser(DialectParserArgs& args, DialectParserReply& reply);
  void Ping(PingArgs& args, PingReply& reply);

  // Accepts the call when authentication is not required or the token is
  // valid; `auth` may be null (no context sent). `method` names the
  // procedure in messages ("Configure", ...).
  base::Error validateAuthentication(AuthenticationContext* auth, std::string_view method);

  static base::Error validateRPCFunctionName(std::string_view name);
  static base::Error validateConfigurationPayload(const base::Value::Map& config);
  static base::Error validateConfigurationDepth(const base::Value& value, int depth, int maxDepth,
                                                std::size_t maxStringLength);

  std::shared_ptr<Provider> Impl;

 private:
  // validateAuthentication, and on failure the warning "<method> method
  // authentication failed" and the reply's "authentication failed: ..." text.
  bool Authenticated(std::optional<AuthenticationContext>& auth, std::string_view method,
                     std::string& replyError);

  std::unique_ptr<auth::JWTValidator> jwtValidator;
  std::shared_ptr<log::Logger> logger;
  bool requireAuth;
  std::vector<std::string> allowedIssuers;
  std::string jwksURL;
};

// The transport's view of a ProviderRPCServer: decodes each call's argument
// record, runs the procedure and encodes its reply. An unknown procedure or
// an undecodable record fails the call itself.
class ProviderService : public platform::plugin::Service {
 public:
  explicit ProviderService(std::shared_ptr<ProviderRPCServer> server)
      : server_(std::move(server)) {}

  base::Result<platform::plugin::RecordWriter> Call(
      std::string_view method, const platform::plugin::RecordReader& args) override;

 private:
  std::shared_ptr<ProviderRPCServer> server_;
};

}  // namespace quodra::rpc
