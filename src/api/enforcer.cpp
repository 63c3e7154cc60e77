/*
 * Builds one policy check from an operation, a "TYPE.NAME" resource, an environment and the
 * running account's user name, and passes it to the owned client. When no key is configured, the
 * client is never called and the answer is a plain allowed.
 */
#include "api/enforcer.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quodra::api {

Enforcer::Enforcer(std::unique_ptr<PolicyClient> client, log::RunLogger* logger)
    : client_(std::move(client)), logger_(logger) {}

base::Result<EnforcementResult> Enforcer::QuickCheck(const base::Context& ctx, const std::string& operation,
                                                     const std::string& resourceType,
                                                     const std::string& resourceName,
                                                     const std::string& environment) {
  // HasKey is tested first, so no user lookup or request is built. This answer has no Reason,
  // unlike the client's own no-key answer.
  if (!client_->HasKey()) {
    EnforcementResult r;
    r.Allowed = true;
    return r;
  }
  PolicyCheckRequest req;
  req.Operation = operation;
  // For example, type "table" and name "users" give "table.users". A dot inside either part is
  // kept as it is.
  req.Resource = fmt::format("{}.{}", resourceType, resourceName);
  req.Environment = environment;
  req.User = CurrentUserName();
  auto resp = client_->CheckPolicy(ctx, req);
  // The client's error is returned as it is, with no wrapping.
  if (!resp.ok()) return resp.error();
  EnforcementResult r;
  r.Allowed = resp->Allowed;
  r.Warnings = std::move(resp->Warnings);
  r.Violations = std::move(resp->Violations);
  r.Reason = std::move(resp->Reason);
  r.PolicyID = std::move(resp->PolicyID);
  r.Remediation = std::move(resp->Remediation);
  return r;
}

std::unique_ptr<Enforcer> NewEnforcer(log::RunLogger* logger) {
  return std::make_unique<Enforcer>(NewPolicyClient(), logger);
}

std::string CurrentUserName() {
  // sysconf gives -1 when the system sets no limit, and the buffer then falls back to 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the uid has no entry. That case, a failed call and
  // an empty name all end in "unknown".
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return "unknown";
}

}  // namespace quodra::api
