/*
 * Runs the file helpers in a fresh temporary directory for each test. WriteFileAtomic replaces
 * content and sets the exact mode, leaving no temporary file. ReadFile reads only bounded regular
 * files and names the failing call and path on error. ReadFileWithin keeps resolved links inside a
 * root, and MakeDirs creates nested paths.
 */
#include "base/file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/file_test_XXXXXX";
    // mkdtemp overwrites the XXXXXX suffix inside the buffer, so dir_ is taken from tmpl only
    // after the call succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Lists the names other than "." and ".." in readdir order, which is unspecified, so the tests
  // compare only one-name lists. A directory that cannot be opened yields an empty list.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileTest, WriteThenRead) {
  const std::string path = dir_ + "/state.json";
  std::string data = "first";
  ASSERT_FALSE(WriteFileAtomic(path, data));
  // The second write is larger and holds a NUL byte, so the read checks binary content past any
  // string terminator. The listing shows no temporary file beside the target.
  data.assign(200000, 'x');
  data[5] = '\0';
  ASSERT_FALSE(WriteFileAtomic(path, data));  // replaces the old content
  auto read = ReadFile(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, data);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FileTest, ModeIsExactWhateverTheUmask) {
  // Under a 0077 umask a plain create with 0664 would come out as 0600, so reading back 0664 shows
  // the mode is set exactly.
  const mode_t old = umask(0077);
  const std::string secret = dir_ + "/secret";
  const std::string shared = dir_ + "/shared";
  Error e1 = WriteFileAtomic(secret, "s", 0600);
  Error e2 = WriteFileAtomic(shared, "s", 0664);
  // The umask is restored before any ASSERT, because a failing ASSERT returns early and would
  // leave the umask changed for later tests.
  umask(old);
  ASSERT_FALSE(e1) << e1.message();
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(Mode(secret), 0600u);
  EXPECT_EQ(Mode(shared), 0664u);
  // Rewriting a file with a looser mode narrows it to the mode asked for.
  ASSERT_FALSE(WriteFileAtomic(shared, "t", 0600));
  EXPECT_EQ(Mode(shared), 0600u);
}

TEST_F(FileTest, FailuresLeaveNoTemporaryFile) {
  const std::string missing = dir_ + "/missing/out.txt";
  Error err = WriteFileAtomic(missing, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + missing + ": No such file or directory");

  // The target is a non-empty directory: rename fails after the write.
  ASSERT_EQ(mkdir((dir_ + "/taken").c_str(), 0755), 0);
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/taken/inner", "x"));
  err = WriteFileAtomic(dir_ + "/taken", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename " + dir_ + "/taken: ", 0), 0u) << err.message();
  // The listings show only the directory and its one entry, so no temporary file outlives the
  // failed rename.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"taken"});
  EXPECT_EQ(Entries(dir_ + "/taken"), std::vector<std::string>{"inner"});
}

TEST_F(FileTest, ReadErrors) {
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: No such file or directory");
  auto directory = ReadFile(dir_);
  ASSERT_FALSE(directory.ok());
  // The directory opens, so its failure is reported by the read call.
  EXPECT_EQ(directory.error().message(), "read " + dir_ + ": Is a directory");
}

// Only regular files are read, once, from one descriptor and never beyond
// the bound: a FIFO returns at once instead of blocking, a device or a
// /proc file is refused rather than read without end.
TEST_F(FileTest, ReadRefusesWhatIsNoBoundedRegularFile) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/ten", "0123456789"));
  ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/zero").c_str()), 0);
  struct Case {
    std::string path;
    std::size_t max;
    std::string error;
  };
  const Case cases[] = {
      {dir_ + "/fifo", kMaxReadFileSize, dir_ + "/fifo is not a regular file"},
      {dir_ + "/zero", kMaxReadFileSize, dir_ + "/zero is not a regular file"},
      {"/proc/self/status", kMaxReadFileSize, "/proc/self/status is not a regular file"},
      {dir_ + "/ten", 9, "file " + dir_ + "/ten is too large (more than 9 bytes)"},
      {dir_ + "/ten" + std::string(1, '\0') + "x", kMaxReadFileSize,
       "invalid path \"" + dir_ + "/ten\\x00x\": it holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.path, c.max);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A bound equal to the file's ten bytes is accepted, while the bound of 9 in the table is
  // refused.
  EXPECT_EQ(ReadFile(dir_ + "/ten", 10).value(), "0123456789");
}

TEST_F(FileTest, ReadWithinFollowsLinksOnlyInsideTheRoot) {
  ASSERT_EQ(::mkdir((dir_ + "/root").c_str(), 0755), 0);
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/root/in", "in"));
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/out", "out"));
  ASSERT_EQ(::symlink("in", (dir_ + "/root/inner_link").c_str()), 0);
  ASSERT_EQ(::symlink("../out", (dir_ + "/root/outer_link").c_str()), 0);
  // The root is given as a resolved path, and the escape error names both it and the link's
  // resolved target. "in" stays inside the root, while "../out" leaves it.
  const std::string root = RealPath(dir_ + "/root").value();
  EXPECT_EQ(ReadFileWithin(dir_ + "/root/inner_link", root).value(), "in");
  auto escaped = ReadFileWithin(dir_ + "/root/outer_link", root);
  ASSERT_FALSE(escaped.ok());
  EXPECT_TRUE(Is(escaped.error(), kOutsideRoot));
  EXPECT_EQ(escaped.error().message(), dir_ + "/root/outer_link resolves to " + RealPath(dir_ + "/out").value() +
                                           ", outside " + root);
}

TEST_F(FileTest, MakeDirs) {
  const std::string deep = dir_ + "/a/b//c/";
  // Doubled and trailing slashes are accepted, the deepest directory gets the 0700 asked for, and
  // a second call on the existing path succeeds.
  ASSERT_FALSE(MakeDirs(deep, 0700));
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0700u);
  EXPECT_FALSE(MakeDirs(deep));  // already there
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/a/file", "x"));
  Error err = MakeDirs(dir_ + "/a/file/sub");
  ASSERT_TRUE(err);
  // The error names the path component that is a regular file, not the full requested path.
  EXPECT_EQ(err.message(), "mkdir " + dir_ + "/a/file: Not a directory");
}

}  // namespace
}  // namespace quodra::base
