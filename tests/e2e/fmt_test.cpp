// `quodra fmt` through the real binary in a temporary directory.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordMessages;
using testing::WithoutRecords;

// Runs `quodra fmt` in a fresh temporary directory per test and checks which files it rewrites,
// what it prints and which status it ends with. Files start as kUnformatted unless a test writes
// other text. A file that reads back as kFormatted was therefore rewritten, and one still
// kUnformatted was not touched. Fmt prefixes "fmt" and runs in the directory, so names on the
// command line are relative to it. Write creates parent directories first and returns the written
// path, and Read loads a file relative to the directory.
constexpr char kUnformatted[] = "a=1\nblock \"x\" {\nb=\"two\"\n}\n";
// The shape fmt gives kUnformatted: spaces around "=" and a two-space indent inside the block.
// That is 26 bytes growing to 32, which the diff test prints.
constexpr char kFormatted[] = "a = 1\nblock \"x\" {\n  b = \"two\"\n}\n";

class FmtTest : public ::testing::Test {
 protected:
  testing::RunResult Fmt(std::vector<std::string> args) {
    args.insert(args.begin(), "fmt");
    testing::RunOptions options;
    options.cwd = dir_.path().string();
    return testing::RunQuodra(args, options);
  }
  std::string Write(const std::string& name, const std::string& text = kUnformatted) {
    // Creating the parents lets nested names such as sub/deeper/d.hcl be written directly.
    fs::create_directories((dir_.path() / name).parent_path());
    return dir_.Write(name, text);
  }
  std::string Read(const std::string& name) { return base::ReadFile(dir_ / name).value(); }

  testing::TempDir dir_;
};

TEST_F(FmtTest, WalkFormatsTopLevelOrTreeSkippingHiddenVendorAndNodeModules) {
  // b.HCL counts as a top-level file to format, so its upper-case extension is still matched.
  const std::vector<std::string> top = {"a.qd", "b.HCL"};
  const std::vector<std::string> nested = {"sub/c.qd", "sub/deeper/d.hcl"};
  // Dot-named files and directories, vendor, node_modules and files without an HCL extension; the
  // walk must leave all of these alone.
  const std::vector<std::string> skipped = {".hidden.qd", ".dot/e.qd", "vendor/f.qd", "node_modules/g.qd",
                                            "sub/.h.qd", "notes.txt", "Makefile"};
  for (const auto& group : {top, nested, skipped}) {
    for (const auto& name : group) Write(name);
  }

  // Without -r only the two top-level files are formatted; nested ones stay unformatted.
  auto flat = Fmt({});
  EXPECT_EQ(flat.exitCode, 0) << flat.out;
  EXPECT_EQ(WithoutRecords(flat.out), "Formatted 2 files\n");
  for (const auto& name : top) EXPECT_EQ(Read(name), kFormatted) << name;
  for (const auto& name : nested) EXPECT_EQ(Read(name), kUnformatted) << name;

  // The walk lists files in byte order of names, depth first.
  auto listed = Fmt({"-r", "--list", "."});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(WithoutRecords(listed.out), "sub/c.qd\nsub/deeper/d.hcl\n");

  // The count is 2, not 4: the top-level files are already formatted and are not counted again.
  auto deep = Fmt({"-r"});
  EXPECT_EQ(deep.exitCode, 0) << deep.out;
  EXPECT_EQ(WithoutRecords(deep.out), "Formatted 2 files\n");
  for (const auto& name : nested) EXPECT_EQ(Read(name), kFormatted) << name;
  for (const auto& name : skipped) EXPECT_EQ(Read(name), kUnformatted) << name;

  // Named on the command line, a dot-named file counts; a name twice is
  // processed twice.
  auto named = Fmt({"--list", ".hidden.qd", "sub/.h.qd", ".hidden.qd"});
  EXPECT_EQ(WithoutRecords(named.out), ".hidden.qd\nsub/.h.qd\n.hidden.qd\n");

  auto again = Fmt({"-r"});
  // The four checked are a.qd, b.HCL, sub/c.qd and sub/deeper/d.hcl; skipped files are not even
  // counted.
  EXPECT_EQ(WithoutRecords(again.out), "All files already formatted (4 files checked)\n");
}

TEST_F(FmtTest, SyntaxErrorIsCountedWhileOtherFilesAreFormatted) {
  Write("a.qd");
  Write("b.qd", "broken = {\n");
  Write("c.qd");
  auto r = Fmt({});
  // One unparsable file makes the run fail, yet a.qd and c.qd around it are still rewritten. The
  // failure appears only as an ERROR record naming b.qd, with no plain output.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out), "encountered 1 errors during formatting");
  EXPECT_THAT(r.out, HasSubstr(R"("level":"ERROR","msg":"Failed to format file file=b.qd error=failed to parse HCL: )"));
  EXPECT_EQ(Read("a.qd"), kFormatted);
  EXPECT_EQ(Read("c.qd"), kFormatted);
  EXPECT_EQ(WithoutRecords(r.out), "");
}

TEST_F(FmtTest, CheckExitsTwoWithoutTheEndRecords) {
  Write("ok.qd", kFormatted);
  auto clean = Fmt({"--check"});
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_EQ(WithoutRecords(clean.out), "All files are properly formatted (1 files checked)\n");

  Write("z.qd");
  auto dirty = Fmt({"--check"});
  EXPECT_EQ(dirty.exitCode, 2);
  // Only z.qd is listed because ok.qd is already formatted, and --check alone leaves z.qd
  // unwritten.
  EXPECT_EQ(WithoutRecords(dirty.out), "File needs formatting: z.qd\n");
  EXPECT_EQ(Read("z.qd"), kUnformatted);
  // A failed check ends without a "Shutting down" or "application error" record. The records stop
  // after the integration messages.
  EXPECT_THAT(RecordMessages(dirty.out), ElementsAre("Starting Quodra", "Integrating Quodra provider",
                                                      "Integrated Quodra provider commands",
                                                      "Integrated Quodra state commands",
                                                      "Quodra provider integration completed"));

  // --write alongside still writes, and the run still ends with 2.
  auto written = Fmt({"--check", "--write"});
  EXPECT_EQ(written.exitCode, 2);
  EXPECT_EQ(WithoutRecords(written.out), "File needs formatting: z.qd\n");
  EXPECT_EQ(Read("z.qd"), kFormatted);

  // An error outranks the check: status 1.
  Write("y.qd");
  Write("x.qd", "x = [\n");
  auto failed = Fmt({"--check"});
  // With one parse error among the files, the status is 1 instead of 2, and the error counts one
  // failure.
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(failed.out), "encountered 1 errors during formatting");
}

TEST_F(FmtTest, ModePrecedenceListThenDiffThenWrite) {
  Write("a.qd");
  auto diff = Fmt({"--diff", "--write"});
  EXPECT_EQ(diff.exitCode, 0);
  // Diff mode prints only a summary with the byte sizes (26 and 32, see kFormatted). It wins over
  // --write, so the file stays unformatted.
  EXPECT_EQ(WithoutRecords(diff.out),
            "--- a.qd (original)\n+++ a.qd (formatted)\n@@ File would be reformatted @@\n"
            "Original size: 26 bytes\nFormatted size: 32 bytes\n");
  EXPECT_EQ(Read("a.qd"), kUnformatted);

  // --list outranks both --diff and --write: the name is printed and nothing is written.
  auto list = Fmt({"--list", "--diff", "--write"});
  EXPECT_EQ(WithoutRecords(list.out), "a.qd\n");
  EXPECT_EQ(Read("a.qd"), kUnformatted);
}

TEST_F(FmtTest, MissingArgumentFailsBeforeAnyFileAndEmptyDirectorySucceeds) {
  Write("a.qd");
  // Collection stats every argument first, so the missing nosuch stops the run before a.qd is
  // touched.
  auto missing = Fmt({"a.qd", "nosuch"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(missing.out),
            "failed to collect files: failed to stat nosuch: stat nosuch: No such file or directory");
  EXPECT_EQ(Read("a.qd"), kUnformatted);

  fs::create_directories(dir_.path() / "empty");
  Write("empty/readme.md", "text");
  // A directory holding only non-HCL files succeeds with status 0. The "nothing found" message is
  // a record, not plain output.
  auto empty = Fmt({"empty"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_THAT(RecordMessages(empty.out), ::testing::Contains("No HCL or Quodra files found"));
  EXPECT_EQ(WithoutRecords(empty.out), "");
}

TEST_F(FmtTest, WriteKeepsModeAndLinks) {
  const std::string plain = Write("plain.qd");
  ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
  Write("targets/one.qd");
  Write("targets/two.qd");
  fs::create_directory_symlink("targets", dir_.path() / "dirlink");
  fs::create_symlink("targets/one.qd", dir_.path() / "found.qd");
  fs::create_directory(dir_.path() / "named");
  fs::create_symlink("../targets/two.qd", dir_.path() / "named/two.qd");

  // No -r, so neither targets nor dirlink is descended into. The three files are plain.qd,
  // found.qd (through its link to targets/one.qd) and the named link named/two.qd.
  auto r = Fmt({".", "named/two.qd"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(WithoutRecords(r.out), "Formatted 3 files\n");
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  // Masking with 07777 compares all permission bits, so the 0600 mode set earlier must survive the
  // rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read("plain.qd"), kFormatted);
  // Writing through a symbolic link changes the target and leaves the link itself a link.
  for (const char* link : {"found.qd", "named/two.qd"}) EXPECT_TRUE(fs::is_symlink(dir_.path() / link)) << link;
  EXPECT_EQ(Read("targets/one.qd"), kFormatted);
  EXPECT_EQ(Read("targets/two.qd"), kFormatted);
  // No temporary file is left beside the targets.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "targets"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace quodra
