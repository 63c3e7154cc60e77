/*
 * Registers the policy command with two subcommands. The status subcommand prints the fields of
 * the policy client's GetStatus. The test subcommand sends one QuickCheck through an Enforcer,
 * which wraps that client, and reports the decision, any warnings and violations, and the
 * remediation. The test's flag values live in a shared TestOptions that its Run callback reads. A
 * test without an API key prints a notice and still succeeds.
 */
#include "cli/commands/policy.h"

#include <chrono>
#include <ostream>

#include <fmt/ostream.h>

#include "api/enforcer.h"
#include "api/policy_client.h"

namespace quodra::cli::commands {

using platform::cli::Command;

namespace {

// The address of the governance page of the hosted web application. This
// build knows none, and says so rather than naming a made-up host.
constexpr char kGovernancePageURL[] = "";

// Returns the address as given. If it is empty, returns "(not WHAT)"; for example, the what "set:
// X" prints as "(not set: X)".
std::string OrNotConfigured(std::string_view address, std::string_view what) {
  if (!address.empty()) return std::string(address);
  return fmt::format("(not {})", what);
}

std::unique_ptr<Command> NewPolicyStatusCommand() {
  auto cmd = std::make_unique<Command>("status");
  cmd->Short = "Show policy enforcement status";
  cmd->Long = "Display the current policy enforcement configuration and status.";
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    const auto s = api::NewPolicyClient()->GetStatus();
    std::ostream& out = c.OutOrStdout();
    fmt::print(out, "Policy Enforcement Status\n");
    fmt::print(out, "========================\n");
    fmt::print(out, "Status:      {}\n", s.status);
    fmt::print(out, "API URL:     {}\n",
               OrNotConfigured(s.endpoint, fmt::format("set: {}", api::kEnvAPIEndpoint)));
    fmt::print(out, "Enabled:     {}\n", s.enabled);
    // The text describes what each fail mode means, so the user can tell how a failed check would
    // be treated.
    if (s.failOpen) {
      fmt::print(out, "Fail mode:   open ({}=true: network failures and 5xx answers allow the operation)\n",
                 api::kEnvPolicyFailOpen);
    } else {
      fmt::print(out, "Fail mode:   closed (a check that fails denies the operation)\n");
    }
    if (s.enabled) {
      fmt::print(out, "\n✅ Policy enforcement is active\n");
      fmt::print(out, "   Operations will be validated against web-defined policies\n");
      fmt::print(out, "   Audit logs will be sent to CorvelStrand\n");
    } else {
      fmt::print(out, "\n⚠️  Policy enforcement is disabled\n");
      fmt::print(out, "   Set QUODRA_API_KEY environment variable to enable\n");
      fmt::print(out, "   Operations will proceed without policy validation\n");
    }
    return {};
  };
  return cmd;
}

// The defaults match the defaults given to the test flags.
struct TestOptions {
  std::string operation = "apply";
  std::string resource = "postgres_table";
  std::string environment = "dev";
};

// Prints nothing at all, not even the heading, when the list is empty.
void PrintList(std::ostream& out, std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  fmt::print(out, "\n{}\n", heading);
  for (const auto& item : items) fmt::print(out, "   - {}\n", item);
}

base::Error RunPolicyTest(Command& c, const TestOptions& o, log::RunLogger* logger) {
  std::ostream& out = c.OutOrStdout();
  auto client = api::NewPolicyClient();
  // Without a key no check is attempted, and the command returns success after printing how to
  // enable it.
  if (!client->HasKey()) {
    fmt::print(out, "❌ Policy enforcement is disabled\n");
    fmt::print(out, "   Set QUODRA_API_KEY environment variable to enable testing\n");
    return {};
  }
  api::Enforcer enforcer(std::move(client), logger);
  // The 30-second limit is derived from the command's context, so an interrupt stops the check as
  // well.
  auto ctx = base::Context::WithTimeout(c.Context(), std::chrono::seconds(30));

  fmt::print(out, "Testing policy enforcement...\n");
  fmt::print(out, "Operation:   {}\n", o.operation);
  fmt::print(out, "Resource:    {}\n", o.resource);
  fmt::print(out, "Environment: {}\n", o.environment);
  fmt::print(out, "\n");

  // An empty --resource falls back to the postgres_table type with the test_table name. Any other
  // value is sent as given, named test_resource.
  const bool noType = o.resource.empty();
  auto result = enforcer.QuickCheck(ctx, o.operation, noType ? "postgres_table" : o.resource,
                                    noType ? "test_table" : "test_resource", o.environment);
  // Only a failed check is an error. The message is printed and also returned wrapped.
  if (!result.ok()) {
    fmt::print(out, "❌ Policy check failed: {}\n", result.error().message());
    return base::Error::Wrap(result.error(), "policy check failed");
  }
  // A blocked operation is still a successful check, so the command returns success either way.
  if (result->Allowed) {
    fmt::print(out, "✅ Policy check successful - Operation allowed\n");
  } else {
    fmt::print(out, "🚫 Policy check successful - Operation blocked\n");
    fmt::print(out, "   Reason: {}\n", result->Reason);
    if (!result->PolicyID.empty()) fmt::print(out, "   Policy: {}\n", result->PolicyID);
  }
  PrintList(out, "⚠️  Warnings:", result->Warnings);
  PrintList(out, "❌ Violations:", result->Violations);
  if (!result->Remediation.empty()) {
    fmt::print(out, "\n💡 Remediation:\n   {}\n", result->Remediation);
  }
  // The link line is always printed. It shows "(not configured in this build)" when the address
  // constant is empty.
  fmt::print(out, "\n🔗 Manage policies at: {}\n", OrNotConfigured(kGovernancePageURL, "configured in this build"));
  return {};
}

}  // namespace

std::unique_ptr<Command> NewPolicyTestCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("test");
  cmd->Short = "Test policy enforcement connectivity";
  cmd->Long = "Test connectivity to the CorvelStrand API and validate policy checking.";
  // Shared ownership keeps the flag storage alive for the Run callback that captures it.
  auto opts = std::make_shared<TestOptions>();
  cmd->Flags().StringVar(&opts->operation, "operation", "", "apply", "Operation to test (apply, destroy)");
  cmd->Flags().StringVar(&opts->resource, "resource", "", "postgres_table", "Resource type to test");
  cmd->Flags().StringVar(&opts->environment, "environment", "", "dev", "Environment to test");
  cmd->Run = [opts, logger](Command& c, const std::vector<std::string>&) {
    return RunPolicyTest(c, *opts, logger);
  };
  return cmd;
}

std::unique_ptr<Command> NewPolicyCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<Command>("policy");
  cmd->Short = "Policy enforcement status and testing";
  cmd->Long =
      "Check the policy enforcement status and test connectivity to the CorvelStrand web API.\n"
      "\n"
      "Policy enforcement lets Quodra validate operations against policies defined\n"
      "in the CorvelStrand web application.\n"
      "\n"
      "Environment variables:\n"
      "  QUODRA_API_ENDPOINT      API endpoint (no default: required with a key; https://,\n"
      "                           or http:// on the loopback interface only)\n"
      "  QUODRA_API_KEY           API key for authentication\n"
      "  QUODRA_POLICY_FAIL_OPEN  \"true\": network failures and 5xx answers of the service\n"
      "                           allow the operation (default: a failed check denies it)\n"
      "\n"
      "Examples:\n"
      "  quodra policy status\n"
      "  quodra policy test";
  // The parent command has no Run callback of its own, only these two subcommands.
  cmd->AddCommand(NewPolicyStatusCommand());
  cmd->AddCommand(NewPolicyTestCommand(logger));
  return cmd;
}

}  // namespace quodra::cli::commands
