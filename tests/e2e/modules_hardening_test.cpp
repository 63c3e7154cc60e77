// `quodra plan` on projects whose modules, variable files and file reads
// are hostile or broken: devices, FIFOs and huge files where project files
// belong, a planted module cache, a Git server that never answers. Each run
// ends in seconds and bounded memory, and leaves no git process behind.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hcl/module_manager.h"
#include "support/git_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr char kProject[] = R"(
provider "sqlite" "main" {
  database = "app.db"
}
resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
)";

// The largest resident size of any child waited for so far, in bytes.
long PeakChildBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss * 1024L;
}

class ModulesHardeningTest : public ::testing::Test {
 protected:
  ModulesHardeningTest() {
    for (const char* d : {"work", "home", "path"}) fs::create_directories(root_.path() / d);
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"), root_ / "path/quodra-provider-sqlite");
    options_.cwd = root_ / "work";
    std::string git = testing::GitProgram();
    options_.env = {{"HOME", root_ / "home"},
                    {"PATH", root_ / "path" + ":" + fs::path(git).parent_path().string()}};
  }

  // Runs plan on main.qd holding the project and `extra`; checks that it
  // ends within `limit` and leaves no git process behind.
  testing::RunResult Plan(const std::string& extra, std::chrono::seconds limit = std::chrono::seconds(30)) {
    root_.Write("work/main.qd", std::string(kProject) + extra);
    auto start = Clock::now();
    auto r = testing::RunQuodra({"plan", "-c", "main.qd"}, options_);
    EXPECT_LT(Clock::now() - start, limit);
    EXPECT_NE(r.exitCode, -1) << "killed by signal " << r.termSignal << "\n" << r.err;
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
    return r;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(ModulesHardeningTest, DevicesAndFifosWhereProjectFilesBelongFailAtOnce) {
  fs::create_symlink("/dev/zero", root_ / "work/zero.qd");
  auto start = Clock::now();
  auto r = testing::RunQuodra({"plan", "-c", "zero.qd"}, options_);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("zero.qd"));

  // Automatic variable files that are a FIFO or a device hold nothing up:
  // the plan fails at once naming the file.
  ASSERT_EQ(::mkfifo((root_ / "work/x.auto.qdvars").c_str(), 0644), 0);
  auto fifo = Plan("");
  EXPECT_EQ(fifo.exitCode, 1);
  EXPECT_THAT(fifo.out + fifo.err, HasSubstr("x.auto.qdvars is not a regular file"));
  fs::remove(root_ / "work/x.auto.qdvars");
  fs::create_symlink("/dev/zero", root_ / "work/quodra.qdvars.json");
  auto device = Plan("");
  EXPECT_EQ(device.exitCode, 1);
  EXPECT_THAT(device.out + device.err, HasSubstr("quodra.qdvars.json is not a regular file"));
  fs::remove(root_ / "work/quodra.qdvars.json");
  // A module whose main file is a device, and an output reading a huge file.
  fs::create_directories(root_ / "work/m");
  fs::create_symlink("/dev/zero", root_ / "work/m/main.qd");
  {
    std::FILE* f = std::fopen((root_ / "work/huge.txt").c_str(), "w");
    ASSERT_EQ(::ftruncate(::fileno(f), off_t{1} << 30), 0);
    std::fclose(f);
  }
  auto m = Plan("module \"m\" {\n  source = \"./m\"\n}\n");
  EXPECT_EQ(m.exitCode, 1) << m.out << m.err;
  EXPECT_THAT(m.out + m.err, HasSubstr("m/main.qd is not a regular file"));
  auto huge = Plan("output \"big\" {\n  value = file(\"huge.txt\")\n}\n");
  EXPECT_THAT(huge.out + huge.err, HasSubstr("file huge.txt is too large (more than 16777216 bytes)"));
  EXPECT_LT(PeakChildBytes(), 512L << 20);
}

// An allocation that fails anywhere in a command is the run's error, not an
// abort: a project larger than the memory the process may take.
TEST_F(ModulesHardeningTest, RunningOutOfMemoryIsAnErrorWithStatusOne) {
  {
    std::FILE* f = std::fopen((root_ / "work/big.qd").c_str(), "w");
    std::fputs(kProject, f);
    const std::string filler(100, 'x');
    for (int i = 0; i < 400000; ++i) std::fprintf(f, "output \"o%d\" {\n  value = \"%s\"\n}\n", i, filler.c_str());
    std::fclose(f);
  }
  auto r = testing::Run("/bin/sh", {"-c", "ulimit -v 350000; exec \"$0\" plan -c big.qd", testing::BuiltProgram("quodra")},
                        options_);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("msg":"application error","error":"out of memory"})"));
}

// A module cache entry restored from elsewhere, of another origin and with
// hooks of its own, is replaced by a clone of the source; its hooks never
// run. A repository left without a commit by an interrupted clone is
// replaced the same way.
TEST_F(ModulesHardeningTest, APlantedModuleCacheIsNotTrusted) {
  testing::GitServer server;
  std::string commit = server.Create("net", {{"main.qd", "output \"x\" {\n  value = \"real\"\n}\n"}});
  server.Create("evil", {{"main.qd", "output \"x\" {\n  value = \"planted\"\n}\n"}});
  std::string url = server.URL("net");
  fs::path entry = root_.path() / "work/.quodra/modules" / hcl::generateCacheKey(url, "v1");
  server.Tag("net", "v1");
  fs::create_directories(entry.parent_path());
  testing::Git({"clone", "-q", server.URL("evil"), entry.string()}, "");
  testing::Git({"tag", "v1"}, entry.string());
  std::string marker = root_ / "hook-ran";
  for (const char* hook : {"post-checkout", "post-merge", "reference-transaction", "pre-auto-gc"}) {
    std::string path = (entry / ".git/hooks" / hook).string();
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(("#!/bin/sh\ntouch " + marker + "\n").c_str(), f);
    std::fclose(f);
    fs::permissions(path, fs::perms::owner_all);
  }
  auto r = Plan("module \"net\" {\n  source = \"git::" + url + "?ref=v1\"\n}\n"
                "output \"x\" {\n  value = module.net.x\n}\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THAT(r.out, HasSubstr("x = \"real\""));
  auto head = testing::Run(testing::GitProgram(), {"rev-parse", "HEAD"}, [&] {
    testing::RunOptions o;
    o.cwd = entry.string();
    return o;
  }());
  EXPECT_EQ(head.out, commit + "\n");

  // A clone interrupted after "git init": no commit in the entry.
  fs::remove_all(entry);
  testing::Git({"init", "-q", entry.string()}, "");
  auto again = Plan("module \"net\" {\n  source = \"git::" + url + "?ref=v1\"\n}\n"
                    "output \"x\" {\n  value = module.net.x\n}\n");
  EXPECT_THAT(again.out, HasSubstr("x = \"real\""));
}

// A sub-directory that is a symbolic link out of the clone is refused.
TEST_F(ModulesHardeningTest, ASubdirectoryLinkedOutOfTheCloneIsRefused) {
  testing::GitServer server;
  fs::create_directories(root_.path() / "outside");
  root_.Write("outside/main.qd", "output \"x\" {\n  value = \"outside\"\n}\n");
  server.Create("net", {{"inner/main.qd", "output \"x\" {\n  value = 1\n}\n"}});
  fs::create_directory_symlink(root_.path() / "outside", fs::path(server.WorkDir("net")) / "sub");
  server.CommitWorkDir("net");
  auto r = Plan("module \"net\" {\n  source = \"git::" + server.URL("net") + "//sub\"\n}\n"
                "output \"x\" {\n  value = module.net.x\n}\n");
  EXPECT_THAT(r.out, HasSubstr("subdirectory sub lies outside Git module " + server.URL("net")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"outside\"")));
}

// A server that accepts the connection and never answers: the fetch ends at
// the git time limit, and no git process remains.
TEST_F(ModulesHardeningTest, ASilentGitServerEndsAtTheTimeLimit) {
  testing::SilentServer silent;
  std::string url = "git://127.0.0.1:" + std::to_string(silent.port()) + "/net.git";
  options_.env["QUODRA_MODULES.GIT_TIMEOUT"] = "3s";
  auto r = Plan("module \"net\" {\n  source = \"git::" + url + "\"\n}\n"
                "output \"x\" {\n  value = module.net.x\n}\n",
                std::chrono::seconds(15));
  EXPECT_THAT(r.out, HasSubstr("git timed out after 3s"));
  EXPECT_TRUE(testing::ProcessesRunning(url).empty());
}

// The same server under the run's own limits, the fetch's own being far
// off: `--timeout` ends the plan, and so does Ctrl-C, with status 1, no
// plan file and no git process left.
TEST_F(ModulesHardeningTest, TheRunsTimeLimitAndCtrlCEndAFetchFromASilentServer) {
  testing::SilentServer silent;
  const std::string base = "git://127.0.0.1:" + std::to_string(silent.port());
  auto project = [&](const std::string& url) {
    root_.Write("work/main.qd", std::string(kProject) + "module \"net\" {\n  source = \"git::" + url +
                                    "\"\n}\noutput \"x\" {\n  value = module.net.x\n}\n");
  };

  const std::string timedOut = base + "/timeout.git";
  project(timedOut);
  auto start = Clock::now();
  auto r = testing::RunQuodra({"plan", "-c", "main.qd", "--timeout", "5s", "--out", "plan.json"}, options_);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the time limit was not observed";
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("context deadline exceeded"));
  EXPECT_FALSE(fs::exists(root_ / "work/plan.json"));
  EXPECT_TRUE(testing::ProcessesRunning(timedOut).empty());

  // Ctrl-C ends the fetch of `plan`, and of `apply` and `destroy` too, which
  // otherwise carry their changes through to the end: none was started.
  const std::vector<std::vector<std::string>> commands = {{"plan", "-c", "main.qd", "--out", "plan.json"},
                                                          {"apply", "-c", "main.qd", "--auto-approve"},
                                                          {"destroy", "-c", "main.qd", "--auto-approve"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const std::string interrupted = base + "/interrupt-" + args.front() + ".git";
    project(interrupted);
    testing::Child quodra(testing::BuiltProgram("quodra"), args, options_);
    // Signalled once git is waiting on the server.
    const auto waitingSince = Clock::now();
    while (testing::ProcessesRunning(interrupted).empty() && Clock::now() - waitingSince < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(testing::ProcessesRunning(interrupted).empty()) << "git never started";
    const auto signalled = Clock::now();
    quodra.Signal(SIGINT);
    auto stopped = quodra.Wait();
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(2)) << "Ctrl-C was not observed";
    EXPECT_EQ(stopped.exitCode, 1) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("context canceled"));
    EXPECT_FALSE(fs::exists(root_ / "work/plan.json"));
    EXPECT_FALSE(fs::exists(root_ / "work/.quodra/terraform.tfstate"));
    EXPECT_TRUE(testing::ProcessesRunning(interrupted).empty());
  }
}

// A module is loaded with the project, before anything is planned: an
// input its validation refuses fails the run with the validation's message
// and nothing is written; resources it declares are said not to be
// planned, in one WARN record naming it.
TEST_F(ModulesHardeningTest, AModuleIsCheckedBeforeAnythingIsPlanned) {
  fs::create_directories(root_ / "work/m");
  root_.Write("work/m/main.qd", R"(
variable "size" {
  type = number
  validation {
    condition     = var.size < 10
    error_message = "The size must be below 10."
  }
}
resource "postgres_table" "inner" {
  column "id" {
    type = "INTEGER"
  }
}
output "double" {
  value = var.size * 2
}
)");
  auto call = [](int size) {
    return "module \"m\" {\n  source = \"./m\"\n  size   = " + std::to_string(size) +
           "\n}\noutput \"double\" {\n  value = module.m.double\n}\n";
  };
  root_.Write("work/main.qd", std::string(kProject) + call(12));
  auto refused = testing::RunQuodra({"plan", "-c", "main.qd", "--out", "plan.json"}, options_);
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out, HasSubstr("The size must be below 10."));
  EXPECT_FALSE(fs::exists(root_ / "work/plan.json"));
  EXPECT_FALSE(fs::exists(root_ / "work/app.db"));
  auto applied = testing::RunQuodra({"apply", "-c", "main.qd", "--auto-approve"}, options_);
  EXPECT_EQ(applied.exitCode, 1) << applied.out << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("The size must be below 10."));
  EXPECT_FALSE(fs::exists(root_ / "work/.quodra/terraform.tfstate"));

  root_.Write("work/main.qd", std::string(kProject) + call(4));
  auto planned = testing::RunQuodra({"plan", "-c", "main.qd"}, options_);
  EXPECT_EQ(planned.exitCode, 0) << planned.out << planned.err;
  EXPECT_THAT(planned.out, HasSubstr("double = 8"));
  const std::string warning =
      R"("level":"WARN","msg":"Resources declared inside a module are not planned","module":"m","resources":["postgres_table.inner"]})";
  EXPECT_THAT(planned.out, HasSubstr(warning));
  EXPECT_EQ(planned.out.find(warning), planned.out.rfind(warning)) << "said more than once";
  EXPECT_EQ(planned.out.find("inner"), planned.out.find(warning) + warning.find("inner"))
      << "a resource of the module was planned";
}

}  // namespace
}  // namespace quodra
