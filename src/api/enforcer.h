// The policy enforcer: asks the policy service about one operation on one
// resource, on behalf of the account running the tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/policy_client.h"
#include "base/context.h"
#include "base/result.h"
#include "log/run_log.h"

namespace quodra::api {

// The enforcer's answer (in memory only).
struct EnforcementResult {
  bool Allowed = false;
  std::vector<std::string> Warnings;
  std::vector<std::string> Violations;
  std::string Reason;
  std::string PolicyID;
  std::string Remediation;
};

class Enforcer {
 public:
  // `logger` is kept for the enforcer's owner; may be null.
  Enforcer(std::unique_ptr<PolicyClient> client, log::RunLogger* logger);

  // Without a key: allowed, nothing else set, nothing sent. Otherwise one
  // check of resource "TYPE.NAME" for the current account's user name (or
  // "unknown") with an empty config; the client's error is returned as it
  // is, and callers treat it as a denial.
  base::Result<EnforcementResult> QuickCheck(const base::Context& ctx, const std::string& operation,
                                             const std::string& resourceType,
                                             const std::string& resourceName,
                                             const std::string& environment);

 private:
  std::unique_ptr<PolicyClient> client_;
  log::RunLogger* logger_;
};

// An enforcer over NewPolicyClient().
std::unique_ptr<Enforcer> NewEnforcer(log::RunLogger* logger);

// The user name of the account running the tool, or "unknown".
std::string CurrentUserName();

}  // namespace quodra::api
