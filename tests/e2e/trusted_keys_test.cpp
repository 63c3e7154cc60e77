// The trusted provider-signing keys, read at start-up and reported on the
// real binary's standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "providers/file_digest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunOptions;
using testing::RunQuodra;

// Only the prefix of the count line; each check appends the expected count and a newline, so a
// count of 1 cannot match inside a longer number such as 10.
constexpr char kInfo[] = "[INFO][providers.signing] Loaded trusted public keys for signature verification count=";
constexpr char kError[] =
    "[ERROR][providers.signing] No trusted public keys loaded - signature verification will fail "
    "suggestion=Set QUODRA_TRUSTED_KEYS or QUODRA_TRUSTED_KEYS_FILE environment variable\n";
constexpr char kWarn[] =
    "[WARN][providers.signing] No trusted public keys configured, using development mode "
    "warning=This is INSECURE and should not be used in production\n";

// Standard error of `quodra version` under `env`; the three variables not
// given are unset.
std::string StartupLog(std::map<std::string, std::string> env) {
  RunOptions options;
  // Listed variables missing from env are removed from the child's environment, so values set
  // where the tests run cannot add keys or turn on development mode.
  for (const char* name : {"QUODRA_TRUSTED_KEYS", "QUODRA_TRUSTED_KEYS_FILE", "QUODRA_DEV_MODE"}) {
    if (!env.contains(name)) options.unsetEnv.push_back(name);
  }
  options.env = std::move(env);
  auto r = RunQuodra({"version"}, options);
  // Start-up must still succeed when it logs the missing-keys error; that line reports the problem
  // but does not fail the command.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.err;
}

TEST(TrustedKeysStartupTest, CountsAndMessages) {
  // Base64 of 32 bytes and of 31 bytes; with both in one map the count is 1 and no [ERROR]
  // appears, so the 31-byte entry is dropped without an error line.
  const std::string k32 = base::Base64Encode(std::string(32, 'k'));
  const std::string k31 = base::Base64Encode(std::string(31, 'k'));

  std::string one = StartupLog({{"QUODRA_TRUSTED_KEYS", R"({"a": ")" + k32 + R"(", "b": ")" + k31 + R"("})"}});
  EXPECT_THAT(one, HasSubstr(std::string(kInfo) + "1\n"));
  EXPECT_THAT(one, Not(HasSubstr("[ERROR]")));

  EXPECT_THAT(StartupLog({}), HasSubstr(kError));
  EXPECT_THAT(StartupLog({{"QUODRA_TRUSTED_KEYS", "not json"}}), HasSubstr(kError));

  // Unparseable keys plus QUODRA_DEV_MODE=true: the found positions show the warning is written
  // first and a count of 1 follows it.
  std::string dev = StartupLog({{"QUODRA_TRUSTED_KEYS", "not json"}, {"QUODRA_DEV_MODE", "true"}});
  auto warn = dev.find(kWarn);
  auto info = dev.find(std::string(kInfo) + "1\n");
  ASSERT_NE(warn, std::string::npos) << dev;
  ASSERT_NE(info, std::string::npos) << dev;
  EXPECT_LT(warn, info);
  EXPECT_THAT(dev, Not(HasSubstr("[ERROR]")));

  // Only the exact lowercase value true enables development mode; these spellings leave the error
  // in place and print no warning.
  for (const char* value : {"TRUE", "True", "1"}) {
    std::string log = StartupLog({{"QUODRA_DEV_MODE", value}});
    EXPECT_THAT(log, HasSubstr(kError)) << value;
    EXPECT_THAT(log, Not(HasSubstr("[WARN]"))) << value;
  }
  // Dev mode is not consulted once keys were loaded.
  std::string loaded = StartupLog({{"QUODRA_TRUSTED_KEYS", R"({"a": ")" + k32 + R"("})"}, {"QUODRA_DEV_MODE", "true"}});
  EXPECT_THAT(loaded, Not(HasSubstr("[WARN]")));
  EXPECT_THAT(loaded, HasSubstr(std::string(kInfo) + "1\n"));
}

TEST(TrustedKeysStartupTest, FileEntriesReplaceEnvironmentEntries) {
  // Environment names a and b plus file names a and c give a count of 3, so the name a, present in
  // both, is counted once.
  testing::TempDir dir;
  const std::string k1 = base::Base64Encode(std::string(32, '1'));
  const std::string k2 = base::Base64Encode(std::string(32, '2'));
  std::string file = dir.Write("keys.json", R"({"a": ")" + k2 + R"(", "c": ")" + k2 + R"("})");
  std::string log = StartupLog({{"QUODRA_TRUSTED_KEYS", R"({"a": ")" + k1 + R"(", "b": ")" + k1 + R"("})"},
                                {"QUODRA_TRUSTED_KEYS_FILE", file}});
  EXPECT_THAT(log, HasSubstr(std::string(kInfo) + "3\n"));
  // An unreadable file is ignored.
  EXPECT_THAT(StartupLog({{"QUODRA_TRUSTED_KEYS", R"({"a": ")" + k1 + R"("})"},
                          {"QUODRA_TRUSTED_KEYS_FILE", dir / "missing.json"}}),
              HasSubstr(std::string(kInfo) + "1\n"));
}

}  // namespace
}  // namespace quodra
