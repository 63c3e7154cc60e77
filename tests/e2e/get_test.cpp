// `quodra get` on projects holding local and Git modules (the Git ones
// served by a git daemon on loopback), and on trees where the walk must
// find nothing.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs `quodra get` from root/work against projects whose modules are local directories or
// repositories served by a GitServer. HOME points into the temporary root and PATH holds only the
// directory of the git program. Tests check the per-module report lines, the summary counts and
// the exit status. CachedCommit reads the checked-out HEAD of the single clone under
// work/.quodra/modules, which tells whether a later run fetched again. kModuleBody is a minimal
// module: one variable with a default.
constexpr char kModuleBody[] = "variable \"name\" {\n  default = \"x\"\n}\n";

class GetTest : public ::testing::Test {
 protected:
  GetTest() {
    for (const char* d : {"work", "home"}) fs::create_directories(root_.path() / d);
    options_.cwd = root_ / "work";
    std::string git = testing::GitProgram();
    // PATH is cut down to git's own directory, so git is the only outside program the run can
    // start.
    options_.env = {{"HOME", root_ / "home"}, {"PATH", fs::path(git).parent_path().string()}};
  }

  // Writes ROOT/`path`, creating its directories.
  void Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(root_ / path).parent_path());
    root_.Write(path, content);
  }

  testing::RunResult Get(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "get");
    return testing::RunQuodra(args, options_);
  }

  // The commit checked out in the single Git entry of the module cache.
  std::string CachedCommit() {
    std::vector<fs::path> clones;
    // Only directories count as clones; the test expects exactly one, and an empty cache yields
    // "".
    for (const auto& e : fs::directory_iterator(root_ / "work/.quodra/modules")) {
      if (e.is_directory()) clones.push_back(e.path());
    }
    EXPECT_EQ(clones.size(), 1u);
    if (clones.empty()) return "";
    testing::RunOptions in;
    in.cwd = clones[0].string();
    auto r = testing::Run(testing::GitProgram(), {"rev-parse", "HEAD"}, in);
    // rev-parse prints the hash followed by a newline; only the first line is kept.
    return r.out.substr(0, r.out.find('\n'));
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(GetTest, ReportsEachModuleAndFailsOnTheMissingOne) {
  testing::GitServer server;
  server.Create("net", {{"main.qd", kModuleBody}});
  Write("work/modules/app/main.qd", kModuleBody);
  // gone's source directory is never written, so that module fails; its version attribute is shown
  // only under -v.
  Write("work/main.qd",
              "module \"app\" {\n  source = \"./modules/app\"\n}\n"
              "module \"gone\" {\n  source = \"./modules/gone\"\n  version = \"1.0.0\"\n}\n");
  // net is declared in sub/net.hcl, so the walk must descend into subdirectories and read .hcl
  // files.
  Write("work/sub/net.hcl", "module \"net\" {\n  source = \"git::" + server.URL("net") + "\"\n}\n");

  auto r = Get();
  // One failing module makes the whole run end with status 1, even though the other two succeed.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Initializing modules...\n"));
  // The run's log lines share standard output, so each module line is
  // matched alone; modules come in name order.
  EXPECT_THAT(r.out, AllOf(ContainsRegex("\n- module.app \\[OK\\] \\([0-9.]+m?s\\)\n"),
                           ContainsRegex("\n- module.gone \\[FAILED\\] \\([0-9.]+m?s\\)\n"),
                           ContainsRegex("\n- module.net \\[OK\\] \\([0-9.]+m?s\\)\n")));
  EXPECT_LT(r.out.find("- module.app"), r.out.find("- module.gone"));
  EXPECT_LT(r.out.find("- module.gone"), r.out.find("- module.net"));
  EXPECT_THAT(r.out, HasSubstr("\nModules summary:\n- 3 modules processed\n- 2 successful\n- 1 failed\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Module initialization complete!")));
  EXPECT_THAT(r.out + r.err, HasSubstr("1 modules failed to download"));
  // Without -v the report omits Source lines entirely.
  EXPECT_THAT(r.out, Not(HasSubstr("Source:")));

  auto v = Get({"-v"});
  EXPECT_EQ(v.exitCode, 1);
  EXPECT_THAT(v.out, HasSubstr("- module.app [OK]"));
  EXPECT_THAT(v.out, AllOf(HasSubstr("  Source: ./modules/app\n"),
                           HasSubstr("  Error: failed to load module: "),
                           HasSubstr("  Source: ./modules/gone\n  Version: 1.0.0\n"),
                           HasSubstr("  Source: git::" + server.URL("net") + "\n\nModules summary")));
}

TEST_F(GetTest, UpdateChecksOutTheNewCommitWhilePlainGetKeepsTheCache) {
  testing::GitServer server;
  const std::string first = server.Create("net", {{"main.qd", kModuleBody}});
  Write("work/main.qd", "module \"net\" {\n  source = \"git::" + server.URL("net") + "\"\n}\n");

  auto r = Get();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, AllOf(HasSubstr("- 1 modules processed\n- 1 successful\n"),
                           HasSubstr("\nModule initialization complete!\n")));
  EXPECT_EQ(CachedCommit(), first);

  const std::string second = server.Commit("net", {{"extra.qd", kModuleBody}});
  ASSERT_NE(first, second);
  r = Get();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The server now has a newer commit, yet a plain get keeps the cached clone at the first one.
  // Only --update below checks out the second.
  EXPECT_EQ(CachedCommit(), first);

  r = Get({"--update"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(CachedCommit(), second);
}

TEST_F(GetTest, FindsNoConfigurationOutsideTheWalk) {
  // Each path lies outside the walk: a hidden directory, vendor, node_modules, an upper-case .QD
  // extension and a .qdx extension. Every file holds a module with a nonexistent source, so
  // picking up any of them would make the run fail.
  for (const char* path : {"work/.hidden/main.qd", "work/vendor/main.qd", "work/node_modules/a/main.hcl",
                           "work/main.QD", "work/notes.qdx"}) {
    Write(path, "module \"m\" {\n  source = \"./nowhere\"\n}\n");
  }
  // The default work directory and "." behave alike; an absolute --workdir is echoed back as
  // given.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--workdir", "."}}) {
    auto r = Get(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("No Quodra configuration files found in "));
  }
  auto r = Get({"--workdir", root_ / "work"});
  EXPECT_THAT(r.out, HasSubstr("No Quodra configuration files found in " + root_ / "work" + "\n"));

  r = Get({"--workdir", root_ / "absent"});
  // A work directory that does not exist is a scan failure with status 1, not an empty result.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("failed to scan configuration files"));
}

TEST_F(GetTest, FilesWithoutModulesAndDuplicateNames) {
  Write("work/main.qd", "variable \"v\" {\n  default = 1\n}\n");
  auto r = Get();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A project with no module blocks still succeeds, reporting that nothing was found.
  EXPECT_THAT(r.out, HasSubstr("\nNo modules found in configuration.\n"));

  // The later block of two with one name wins: its source exists, the
  // earlier one's does not.
  Write("work/modules/app/main.qd", kModuleBody);
  Write("work/a.qd", "module \"app\" {\n  source = \"./missing\"\n}\n");
  Write("work/b.qd", "module \"app\" {\n  source = \"./modules/app\"\n}\n");
  // Only one module is processed, and its source is ./modules/app from b.qd, so the duplicate name
  // collapses to the block read later.
  r = Get({"-v"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, AllOf(HasSubstr("- 1 modules processed\n- 1 successful\n"),
                           HasSubstr("  Source: ./modules/app\n")));
}

}  // namespace
}  // namespace quodra
