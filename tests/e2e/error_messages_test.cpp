// The errors of broken projects as the real binary reports them: each says
// what failed once, in the user's terms, naming the file or variable.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Writes small broken projects into a sandboxed work directory, runs the binary on them and
// inspects the one application error the run reports. kProject is a valid base project; several
// cases either append to it or pair it with a broken variable file. RepeatedSteps splits that
// error into its ": "-separated steps so a "failed to ..." step immediately repeated can be
// rejected. Every case also requires status 1, the expected text as a substring, and no "<nil>" or
// "cty." leaking into the message.
constexpr char kProject[] = R"qd(provider "sqlite" "main" {
  database = "app.db"
}
variable "replicas" {
  type    = number
  default = 1
}
resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
)qd";

// The "failed to ..." steps of `message` that the step right after repeats.
std::vector<std::string> RepeatedSteps(const std::string& message) {
  // Example: "failed to x: failed to x: boom" splits into three steps. At i = 1 the step equals
  // the one before and starts with "failed to", so the result is {"failed to x"}.
  std::vector<std::string> repeated;
  const auto steps = base::Split(message, ": ");
  // Starting at 1 compares each step only with its direct predecessor. Equal steps that are not
  // adjacent, or that do not start with "failed to", are not reported.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (steps[i].starts_with("failed to") && steps[i] == steps[i - 1]) repeated.push_back(steps[i]);
  }
  return repeated;
}

TEST(ErrorMessagesTest, BrokenProjectsSayWhatFailedOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written to the work directory
    std::vector<std::string> args;
    std::string message;  // the run's error holds this
  };
  const Case cases[] = {
      {"syntax error, apply",
       {{"main.qd", "provider \"sqlite\" \"main\" {\n  database =\n}\n"}},
       {"apply", "-c", "main.qd", "--auto-approve"},
       "failed to parse HCL file main.qd: main.qd:2,13-3,1: Invalid expression;"},
      {"syntax error, plan",
       {{"main.qd", "provider \"sqlite\" \"main\" {\n  database =\n}\n"}},
       {"plan", "-c", "main.qd"},
       "failed to load variables: failed to parse HCL: main.qd:2,13-3,1: Invalid expression;"},
      {"missing project file, apply",
       {},
       {"apply", "-c", "none.qd", "--auto-approve"},
       "failed to parse HCL file none.qd: Failed to read file; The configuration file \"none.qd\" could "
       "not be read."},
      {"block the schema does not know",
       {{"main.qd", std::string(kProject) + "unexpected \"x\" {}\n"}},
       {"plan", "-c", "main.qd"},
       "failed to extract provider config from HCL file: failed to parse HCL file: failed to decode HCL "
       "configuration: main.qd:14,1-11: Unsupported block type;"},
      {"named variable file with a syntax error",
       {{"main.qd", kProject}, {"bad.qdvars", "replicas =\n"}},
       {"plan", "-c", "main.qd", "--var-file", "bad.qdvars"},
       "failed to load variables: failed to load .qdvars files: failed to load .qdvars file bad.qdvars: "
       "failed to parse HCL .qdvars file bad.qdvars: bad.qdvars:1,11-2,1: Invalid expression;"},
      {"missing named variable file",
       {{"main.qd", kProject}},
       {"plan", "-c", "main.qd", "--var-file", "none.qdvars"},
       "failed to process variables: variable file does not exist: none.qdvars"},
      {"automatic variable file with a syntax error",
       {{"main.qd", kProject}, {"x.auto.qdvars", "replicas =\n"}},
       {"plan", "-c", "main.qd"},
       "failed to load variables: failed to load automatic variable files: failed to parse HCL .qdvars "
       "file x.auto.qdvars: x.auto.qdvars:1,11-2,1: Invalid expression;"},
      {"command-line value of the wrong type",
       {{"main.qd", kProject}},
       {"plan", "-c", "main.qd", "--var", "replicas=abc"},
       "failed to set command line variable replicas: variable value validation failed: value \"abc\" is "
       "not compatible with type number: a number is required"},
      {"file value of the wrong type",
       {{"main.qd", kProject}, {"quodra.qdvars.json", R"({"replicas": {"n": 3}})"}},
       {"plan", "-c", "main.qd"},
       "failed to set variable replicas from quodra.qdvars.json: variable value validation failed: value "
       "{\"n\":3} is not compatible with type number: number required"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh root and sandbox, so files written for one case never reach the next.
    testing::TempDir root;
    auto options = testing::PluginSandbox(root);
    for (const auto& [name, content] : c.files) root.Write("work/" + name, content);
    auto r = testing::RunQuodra(c.args, options);
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.out << r.err;
    // The error text of the run's final application-error record, which the checks below run
    // against.
    const std::string error = testing::ApplicationError(r.out);
    EXPECT_THAT(error, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(RepeatedSteps(error), ::testing::IsEmpty()) << c.name << ": " << error;
    EXPECT_THAT(error, Not(HasSubstr("<nil>"))) << c.name;
    EXPECT_THAT(error, Not(HasSubstr("cty."))) << c.name;
  }
}

}  // namespace
}  // namespace quodra
