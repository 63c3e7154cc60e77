// Mistakes in a project's table, view and index blocks that `plan` and
// `apply` refuse, through the real binary with the SQLite plug-in on PATH:
// an object declared twice, an attribute a nested block does not take, a
// table without columns and a column type that is not a text. Each refused
// run exits 1 with an error naming the places, and writes nothing: no plan
// file, no change to the database or the stored state.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/run_log_output.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kProvider[] = R"qd(provider "sqlite" "main" {
  database = "app.db"
}
)qd";

// What every case starts from: applied, so that a refused run has a
// database and a state to leave alone.
constexpr char kApplied[] = R"qd(
resource "postgres_table" "customers" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "email" {
    type = "TEXT"
  }
}
)qd";

class PlanMistakesTest : public ::testing::Test {
 protected:
  PlanMistakesTest() {
    options_ = testing::PluginSandbox(root_, {"quodra-provider-sqlite"});
  }

  std::string In(const std::string& name) const { return root_ / ("work/" + name); }
  void Write(const std::string& resources) { root_.Write("work/main.qd", kProvider + resources); }
  testing::RunResult Quodra(const std::vector<std::string>& args) {
    return testing::RunQuodra(args, options_);
  }

  // The work directory's file names, the database's schema and the stored
  // state's text.
  struct Snapshot {
    std::set<std::string> files;
    std::vector<std::string> schema;
    std::string state;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot Take() const {
    Snapshot s;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "work")) {
      s.files.insert(fs::relative(entry.path(), root_ / "work").string());
    }
    s.schema = testing::SQLiteRows(In("app.db"), "SELECT type, name, sql FROM sqlite_master");
    auto state = base::ReadFile(In(".quodra/terraform.tfstate"));
    s.state = state.ok() ? *state : "";
    return s;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

struct Mistake {
  const char* name;
  const char* resources;  // written after the provider block, from line 4
  const char* error;      // the run's error holds this
};

// Each mistake fails `plan --out` and `apply` alike, with positions of the
// project file, and leaves everything as it was.
TEST_F(PlanMistakesTest, RefusedWithTheirPlacesAndNothingWritten) {
  Write(kApplied);
  auto applied = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;

  const Mistake mistakes[] = {
      {"same resource twice",
       R"qd(resource "postgres_table" "customers" {
  column "id" {
    type = "INTEGER"
  }
}
resource "postgres_table" "customers" {
  column "id" {
    type = "INTEGER"
  }
  column "email" {
    type = "TEXT"
  }
})qd",
       "resource postgres_table.customers is declared twice: at main.qd:4:1 and at main.qd:9:1"},
      {"nested and standalone index of one name",
       R"qd(resource "postgres_table" "customers" {
  column "id" {
    type = "INTEGER"
  }
  column "email" {
    type = "TEXT"
  }
  index "by_email" {
    columns = ["email"]
  }
}
resource "postgres_index" "by_email" {
  table   = "customers"
  columns = ["id"]
})qd",
       "index \"by_email\" is declared twice: by index block of postgres_table.customers at "
       "main.qd:11:3 and by postgres_index.by_email at main.qd:15:1"},
      {"column twice",
       R"qd(resource "postgres_table" "customers" {
  column "id" {
    type = "INTEGER"
  }
  column "email" {
    type = "TEXT"
  }
  column "email" {
    type = "INTEGER"
  }
})qd",
       "column \"email\" of postgres_table.customers is declared twice: at main.qd:8:3 and at "
       "main.qd:11:3"},
      {"misspelt column attribute",
       R"qd(resource "postgres_table" "customers" {
  column "id" {
    type        = "INTEGER"
    primery_key = true
  }
  column "email" {
    type = "TEXT"
  }
})qd",
       "failed to decode column block \"id\" of postgres_table customers: main.qd:7,5-16: "
       "Unsupported argument; An argument named \"primery_key\" is not expected here. Did you "
       "mean \"primary_key\"?"},
      {"misspelt index attribute",
       R"qd(resource "postgres_table" "customers" {
  column "id" {
    type = "INTEGER"
  }
  column "email" {
    type = "TEXT"
  }
  index "by_email" {
    columns = ["email"]
    uniqe   = true
  }
})qd",
       "failed to decode index block \"by_email\" of postgres_table customers: main.qd:13,5-10: "
       "Unsupported argument; An argument named \"uniqe\" is not expected here. Did you mean "
       "\"unique\"?"},
      {"columns attribute in place of column blocks",
       R"qd(resource "postgres_table" "customers" {
  columns = ["id", "email"]
})qd",
       "table \"customers\" (postgres_table.customers at main.qd:4:1) has no columns: declare "
       "each column in a column block (the \"columns\" attribute does not declare columns)"},
      {"column type not a text",
       R"qd(resource "postgres_table" "customers" {
  column "id" {
    type = 42
  }
})qd",
       "failed to evaluate attribute type of column block \"id\" of postgres_table customers: "
       "main.qd:6,12-14: Unsuitable value type; Unsuitable value: string required"},
  };
  const Snapshot before = Take();
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.name);
    Write(m.resources);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plan", "-c", "main.qd", "--out", "changes.plan"},
          std::vector<std::string>{"apply", "-c", "main.qd", "--auto-approve"}}) {
      auto r = Quodra(args);
      EXPECT_EQ(r.exitCode, 1) << args[0] << "\n" << r.out << r.err;
      EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr(m.error)) << args[0] << "\n" << r.out;
      EXPECT_TRUE(Take() == before) << args[0] << " wrote something";
    }
  }
}

}  // namespace
}  // namespace quodra
