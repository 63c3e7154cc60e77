// The files under .quodra/ as `plan` and `apply` meet them, through the real
// binary with the SQLite plug-in on PATH, in a copy of the quick start: a
// state file that holds no current document, or that is a link, and links
// planted where the lock and the journal go.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kStateFile[] = ".quodra/terraform.tfstate";

// A quick-start project that has been applied once: its database holds the
// five objects and its state records them.
class StateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // Starts over in a new temporary directory.
  void Fresh() {
    root_ = std::make_unique<testing::TempDir>();
    for (const char* d : {"home", "path", "work"}) fs::create_directories(root_->path() / d);
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"),
                  *root_ / "path/quodra-provider-sqlite");
    fs::copy_file(fs::path(testing::SourceDir()) / "examples/quickstart/main.qd",
                  In("main.qd"));
    auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(Objects().size(), 5u);
  }

  std::string Work() const { return *root_ / "work"; }
  std::string In(const std::string& name) const { return Work() + "/" + name; }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    testing::RunOptions o;
    o.cwd = Work();
    o.env = {{"HOME", *root_ / "home"}, {"PATH", *root_ / "path"}};
    return testing::RunQuodra(args, o);
  }

  std::vector<std::string> Objects() const { return testing::SQLiteObjects(In("quickstart.db")); }

  std::string Read(const std::string& name) const {
    auto text = base::ReadFile(In(name));
    return text.ok() ? *text : std::string("<unreadable>");
  }

  // Adds a table to the project, so that an apply has something to do.
  void AddTable() const {
    std::ofstream(In("main.qd"), std::ios::app) << R"(
resource "postgres_table" "invoices" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
)";
  }

  std::unique_ptr<testing::TempDir> root_;
};

// What is under .quodra/ before the run, what the run must say, and the file
// that must come out of it as it went in.
struct Refusal {
  const char* name;
  std::function<void(const std::string& work)> arrange;
  std::vector<std::vector<std::string>> commands;
  std::string message;  // "WORK" stands for the working directory
  const char* untouched;  // relative to the working directory
};

TEST_F(StateFilesTest, FilesThatAreNotWhatTheyShouldBeStopTheRunAndChangeNothing) {
  const std::string state = std::string("/") + kStateFile;
  auto writeState = [state](std::string text) {
    return [state, text](const std::string& work) { std::ofstream(work + state) << text; };
  };
  auto plantVictimLink = [](std::string name) {
    return [name](const std::string& work) {
      std::ofstream(work + "/victim.txt") << "precious";
      fs::create_symlink(work + "/victim.txt", work + "/.quodra/" + name);
    };
  };
  const std::vector<std::string> plan = {"plan", "-c", "main.qd"};
  const std::vector<std::string> apply = {"apply", "-c", "main.qd", "--auto-approve"};
  const Refusal cases[] = {
      {"a state of null", writeState("null\n"), {plan, apply},
       "WORK/.quodra/terraform.tfstate holds null, not a state document", kStateFile},
      {"a state of another version",
       [state](const std::string& work) {
         auto doc = nlohmann::ordered_json::parse(base::ReadFile(work + state).value());
         doc["version"] = 99;
         std::ofstream(work + state) << doc.dump(2);
       },
       {plan, apply}, "WORK/.quodra/terraform.tfstate: unsupported state version 99", kStateFile},
      {"a state that is a link to nothing",
       [state](const std::string& work) {
         fs::remove(work + state);
         fs::create_symlink("../moved.tfstate", work + state);
       },
       {plan, apply},
       "WORK/.quodra/terraform.tfstate is a symbolic link to ../moved.tfstate, which does not "
       "exist",
       kStateFile},
      {"a lock that is a link", plantVictimLink("terraform.tfstate.lock"),
       {apply}, "refusing to follow symbolic link WORK/.quodra/terraform.tfstate.lock",
       "victim.txt"},
      {"a journal that is a link", plantVictimLink("terraform.tfstate.journal"),
       {plan, apply}, "refusing to follow symbolic link WORK/.quodra/terraform.tfstate.journal",
       "victim.txt"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    AddTable();
    c.arrange(Work());
    const std::string stateBefore = Read(kStateFile);
    const std::string untouchedBefore = Read(c.untouched);
    const auto objectsBefore = Objects();
    for (const auto& command : c.commands) {
      SCOPED_TRACE(command[0]);
      auto r = Quodra(command);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      std::string message = c.message;
      message.replace(message.find("WORK"), 4, Work());
      EXPECT_THAT(r.out, HasSubstr(message)) << r.out << r.err;
      EXPECT_EQ(Read(kStateFile), stateBefore);
      EXPECT_EQ(Read(c.untouched), untouchedBefore);
      EXPECT_EQ(Objects(), objectsBefore);
    }
  }
}

// A state file that is a link stays one: the run writes the document where
// the link leads, so the link never names a stale copy.
TEST_F(StateFilesTest, AStateFileThatIsALinkIsWrittenThrough) {
  fs::create_directories(In("shared"));
  fs::rename(In(kStateFile), In("shared/app.tfstate"));
  fs::create_symlink("../shared/app.tfstate", In(kStateFile));
  AddTable();

  auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(In(kStateFile)));
  EXPECT_EQ(fs::read_symlink(In(kStateFile)), "../shared/app.tfstate");
  auto doc = nlohmann::json::parse(Read("shared/app.tfstate"));
  std::vector<std::string> names;
  for (const auto& res : doc["resources"]) names.push_back(res["name"].get<std::string>());
  EXPECT_THAT(names, ::testing::Contains("invoices"));
  EXPECT_THAT(Objects(), ::testing::Contains("table invoices"));
  std::vector<std::string> shared;
  for (const auto& e : fs::directory_iterator(In("shared"))) {
    shared.push_back(e.path().filename().string());
  }
  EXPECT_EQ(shared, std::vector<std::string>{"app.tfstate"});  // no temporary file left

  // The next plan reads the written document through the link.
  r = Quodra({"plan", "-c", "main.qd"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("No changes required."));
}

}  // namespace
}  // namespace quodra
