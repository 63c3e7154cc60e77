// The file selection of `fmt`.
#include "cli/commands/fmt.h"

#include <gtest/gtest.h>

namespace quodra::cli::commands {
namespace {

TEST(FmtFilesTest, FormattableByExtensionOfTheBaseName) {
  struct Case {
    const char* path;
    bool want;
  };
  // The extension of the last path component decides, case-insensitively, and it must be exactly
  // .qd or .hcl. So ".qd" counts, while "dir.qd/main", "a.qd.bak", "a.qdvars" and "main.q" do not.
  for (const Case& c : std::initializer_list<Case>{
           {"main.qd", true},
           {"dir/main.QD", true},
           {"x.Hcl", true},
           {".qd", true},
           {"a.qd.bak", false},
           {"a.qdvars", false},
           {"main", false},
           {"dir.qd/main", false},
           {"main.q", false},
       }) {
    EXPECT_EQ(isFormattableFile(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace quodra::cli::commands
