// Live providers for the planning and state commands, over real plug-in
// executables found on PATH.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/shared/providers.h"
#include "support/paths.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::cli::shared {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quodra::testing::ChildProcesses;
using quodra::testing::ScopedEnv;
using quodra::testing::TempDir;

struct AnyConfig {
  int unused = 0;
};

// HOME is unset and PATH names only a and b, so the discovered set is exactly the five files
// placed below, and each assertion on counts traces back to them.
TEST(DiscoverRPCProvidersTest, ConnectsTheSupportedNamesFoundAndOwnsTheirProcesses) {
  TempDir dir;
  for (const char* d : {"work", "a", "b"}) fs::create_directories(dir.path() / d);
  quodra::testing::ChangeDir cd(dir.path() / "work");
  // The search order is a before b, which is why the logged list reads mysql, sqlite from a, then
  // snowflake, sqlite from b.
  ScopedEnv home("HOME", std::nullopt), path("PATH", (dir / "a") + ":" + (dir / "b"));
  const std::string plugin = quodra::testing::BuiltProgram("plugins/quodra-provider-sqlite");
  fs::create_symlink(plugin, dir / "a/quodra-provider-sqlite");
  fs::create_symlink(plugin, dir / "b/quodra-provider-sqlite");
  fs::create_symlink(plugin, dir / "b/quodra-provider-snowflake");  // not a supported name
  // The script exits with status 3 before any handshake, so connecting to mysql fails, is logged
  // at ERROR and is left out of the result.
  std::string mysql = dir.Write("a/quodra-provider-mysql", "#!/bin/sh\nexit 3\n");
  fs::permissions(mysql, fs::perms::owner_all);

  std::ostringstream out;
  log::RunLogger logger(&out);
  {
    auto result = DiscoverRPCProvidersFromConfig(base::Context::Background(), AnyConfig{}, &logger);
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(result->Providers.size(), 1u);
    auto schema = result->Providers.at("sqlite")->Schema();
    ASSERT_TRUE(schema.ok() && *schema);
    EXPECT_EQ((*schema)->Name, "sqlite");
    // sqlite found twice is started once; snowflake is never started.
    EXPECT_EQ(ChildProcesses(::getpid()).size(), 1u);
  }
  // The owner went with the result and stopped the process.
  EXPECT_TRUE(ChildProcesses(::getpid()).empty());

  const std::string log = out.str();
  // The count of 4 is taken before filtering: it includes the duplicate sqlite and the unsupported
  // snowflake, which is why one loaded provider can follow four found ones.
  EXPECT_THAT(log, HasSubstr(R"("msg":"Found RPC providers","count":4,)"
                             R"("providers":["mysql","sqlite","snowflake","sqlite"]})"));
  // postgres is reported as unavailable because no file named for it was found, and the available
  // list repeats every found name, duplicates included.
  EXPECT_THAT(log, HasSubstr(R"("msg":"Provider not available","provider":"postgres",)"
                             R"("available":["mysql","sqlite","snowflake","sqlite"]})"));
  EXPECT_THAT(log, HasSubstr(R"("level":"ERROR","msg":"Failed to connect to provider",)"
                             R"("provider":"mysql","error":"failed to start provider mysql: )"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"Successfully loaded RPC providers","count":1})"));
  // snowflake appears only in the found and available lists, never as the provider of its own
  // record, so no connection to it is attempted or logged.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(R"("provider":"snowflake")")));
}

TEST(DiscoverRPCProvidersTest, NothingFoundIsAnError) {
  TempDir dir;
  quodra::testing::ChangeDir cd(dir.path());
  ScopedEnv home("HOME", std::nullopt), path("PATH", std::nullopt);
  // A null logger is accepted here, and with nothing on PATH the call fails rather than returning
  // an empty set.
  auto result = DiscoverRPCProvidersFromConfig(base::Context::Background(), AnyConfig{}, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "no RPC provider plugins found");
}

}  // namespace
}  // namespace quodra::cli::shared
