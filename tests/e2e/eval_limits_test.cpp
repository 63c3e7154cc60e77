// Broken or hostile project files through the real binary: a file of
// garbage stops being read after the first errors, an expression that keeps
// doubling a value is refused with an error naming it, and the refused value
// of a sensitive variable is never shown.
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/paths.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kProvider[] = R"(
provider "sqlite" "main" {
  database = "app.db"
}
)";

class EvalLimitsTest : public ::testing::Test {
 protected:
  EvalLimitsTest() {
    options_ = testing::PluginSandbox(root_, {"quodra-provider-sqlite"});
  }

  void Write(const std::string& name, const std::string& content) { root_.Write("work/" + name, content); }

  testing::RunResult Plan(std::vector<std::string> args) {
    args.insert(args.begin(), "plan");
    return testing::RunQuodra(args, options_);
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(EvalLimitsTest, GarbageStopsBeingReadAfterTheFirstErrors) {
  std::mt19937 rng(11);
  // Random bytes (mostly invalid characters and encodings) and random
  // printable text (which lexes, but does not parse).
  std::string bytes(4 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  std::string text;
  while (text.size() < (4 << 20)) {
    char c = static_cast<char>(' ' + rng() % 95);
    text += (rng() % 40 == 0) ? '\n' : c;
  }
  for (const auto& [name, content] : {std::pair{"bytes.qd", bytes}, std::pair{"text.qd", text}}) {
    Write(name, content);
    auto r = Plan({"-c", name});
    EXPECT_EQ(r.exitCode, 1) << name << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("too many errors, the rest of the file was not read")) << name;
  }
}

TEST_F(EvalLimitsTest, DoublingValueIsRefusedNamingTheExpression) {
  std::string locals = "variable \"seed\" {\n  default = \"x\"\n}\nlocals = {\n  l0 = [var.seed]\n";
  for (int i = 1; i <= 40; ++i) locals += fmt::format("  l{} = concat(local.l{}, local.l{})\n", i, i - 1, i - 1);
  locals += "}\noutput \"n\" {\n  value = length(local.l40)\n}\n";
  std::string text;
  for (int i = 1; i <= 40; ++i) text += fmt::format("  t{} = \"${{local.t{}}}${{local.t{}}}\"\n", i, i - 1, i - 1);
  Write("list.qd", std::string(kProvider) + locals);
  Write("text.qd", std::string(kProvider) + "variable \"seed\" {\n  default = \"x\"\n}\nlocals = {\n  t0 = var.seed\n" +
                       text + "}\noutput \"n\" {\n  value = length(local.t40)\n}\n");

  auto list = Plan({"-c", "list.qd", "--var", "seed=y"});
  EXPECT_NE(list.termSignal, SIGKILL);
  EXPECT_THAT(list.out + list.err, ::testing::ContainsRegex(R"(failed to evaluate local l[0-9]+: list\.qd:[0-9]+,)"));
  EXPECT_THAT(list.out + list.err, ::testing::ContainsRegex(R"(concat.* would take more than 128 MiB)"));

  auto str = Plan({"-c", "text.qd", "--var", "seed=y"});
  EXPECT_THAT(str.out + str.err, ::testing::ContainsRegex(R"(failed to evaluate local t[0-9]+: text\.qd:[0-9]+,)"));
  EXPECT_THAT(str.out + str.err, HasSubstr("Value too large"));
}

TEST_F(EvalLimitsTest, RefusedValueOfSensitiveVariableIsNotShown) {
  Write("main.qd", std::string(kProvider) + R"(
variable "db_port" {
  type      = number
  sensitive = true
}
variable "region" {
  type    = number
  default = 1
}
)");
  auto secret = Plan({"-c", "main.qd", "--var", "db_port=S3cr3t-P4ssw0rd"});
  EXPECT_THAT(secret.out + secret.err,
              HasSubstr("value of sensitive variable db_port is not compatible with type number"));
  EXPECT_THAT(secret.out + secret.err, Not(HasSubstr("S3cr3t")));

  // Other variables still show the refused value.
  auto plain = Plan({"-c", "main.qd", "--var", "db_port=1", "--var", "region=eu-west"});
  EXPECT_THAT(plain.out + plain.err, HasSubstr("eu-west"));
}

}  // namespace
}  // namespace quodra
