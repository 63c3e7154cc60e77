// File, path and digest functions of the expression table.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hcl/functions_cases.h"
#include "log/logger.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::hcl::functions {
namespace {

using namespace table_test;
namespace fs = std::filesystem;
using quodra::testing::ChangeDir;
using quodra::testing::TempDir;

// A project directory as the working directory, with a file, a directory,
// and links inside it that lead inside and outside of it.
class FileFunctionsTest : public ::testing::Test {
 protected:
  // cd_ is initialised from project_, which works only because project_ is declared first. cd_ is
  // also destroyed before both TempDirs, so the working directory is restored before they are
  // removed.
  FileFunctionsTest() : cd_(project_.path()) {
    project_.Write("a.txt", "hello\n");
    fs::create_directory(project_.path() / "dir");
    project_.Write("dir/b.txt", "inner");
    outside_.Write("secret.txt", "secret");
    // A relative link target resolves against the link's own directory, so inside_link stays
    // within the project.
    fs::create_symlink("a.txt", project_.path() / "inside_link");
    // This link and outside_dir use absolute targets in the sibling directory, so reaching them is
    // an escape only after the links are resolved.
    fs::create_symlink(outside_.path() / "secret.txt", project_.path() / "outside_link");
    fs::create_directory_symlink(outside_.path(), project_.path() / "outside_dir");
    // A dangling link: its name exists but its target does not.
    fs::create_symlink("missing", project_.path() / "broken_link");
    // Read after the change of directory, so absolute expectations use the path spelling that the
    // process itself reports.
    cwd_ = fs::current_path().string();
  }

  // Becomes the working directory; everything the functions may read lives here.
  TempDir project_;
  // A separate tree that only the links reach; its file must never be returned.
  TempDir outside_;
  // Changes directory on construction and changes back on destruction.
  ChangeDir cd_;
  // The working directory as a string, used to build absolute inputs and expected results.
  std::string cwd_;
};

TEST_F(FileFunctionsTest, FileReadsOnlyInsideTheWorkingDirectory) {
  // An absolute path to the file in the other tree.
  const std::string secret = outside_ / "secret.txt";
  // The rows fit this rule: the path is cleaned first and then refused if ".." remains anywhere,
  // even inside a name. So "./dir/../a.txt" passes, while "a..txt" fails. Links are resolved
  // before the confinement check, so inside_link is read, and outside_link and outside_dir are
  // refused. Messages repeat the path as given, except the read error for "dir/", which names the
  // cleaned path "dir".
  RunCases({
      {"file", {S("a.txt")}, Want(S("hello\n"))},
      {"file", {S("./dir/../a.txt")}, Want(S("hello\n"))},
      {"file", {S(cwd_ + "/dir/b.txt")}, Want(S("inner"))},
      {"file", {S("inside_link")}, Want(S("hello\n"))},
      {"file", {S("../x.txt")}, Failed("file", "path traversal not allowed in file path: ../x.txt")},
      {"file", {S("dir/../../x.txt")}, Failed("file", "path traversal not allowed in file path: dir/../../x.txt")},
      {"file", {S("a..txt")}, Failed("file", "path traversal not allowed in file path: a..txt")},
      {"file", {S(secret)}, Failed("file", "file path outside working directory not allowed: " + secret)},
      {"file", {S("outside_link")}, Failed("file", "file path outside working directory not allowed: outside_link")},
      {"file", {S("outside_dir/secret.txt")},
       Failed("file", "file path outside working directory not allowed: outside_dir/secret.txt")},
      {"file", {S("missing.txt")},
       Failed("file", "could not read file missing.txt: open missing.txt: No such file or directory")},
      {"file", {S("dir/")}, Failed("file", "could not read file dir: read dir: Is a directory")},
  });
}

TEST_F(FileFunctionsTest, FileRefusesAFifo) {
  // A FIFO with no writer would block a plain read, so the test can only finish if the function
  // refuses it as a non-regular file.
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  EXPECT_EQ(CallByName("file", {S("pipe")}), Failed("file", "could not read file pipe: pipe is not a regular file"));
}

// A file beyond the functions.max_file_size setting fails without being
// read (a sparse gigabyte costs nothing to make), and a path holding a NUL
// byte is refused instead of naming the part before it.
TEST_F(FileFunctionsTest, FileIsBoundedAndPathsWithNulBytesAreRefused) {
  {
    // This block runs in the project directory, because cd_ changed into it.
    std::FILE* f = std::fopen("huge.txt", "w");
    // ftruncate makes a sparse file of 1<<30 = 1073741824 bytes, 64 times the 16777216-byte
    // default limit, without writing any data.
    ASSERT_EQ(::ftruncate(::fileno(f), off_t{1} << 30), 0);
    std::fclose(f);
  }
  EXPECT_EQ(CallByName("file", {S("huge.txt")}),
            Failed("file", "could not read file huge.txt: file huge.txt is too large (more than 16777216 bytes)"));
  // 100 bytes is under the default limit but over the 64-byte limit set below.
  project_.Write("small.txt", std::string(100, 'x'));
  {
    // The functions.max_file_size setting is read from this environment variable on each call.
    // ScopedEnv restores it when the block ends, so the next block starts clean.
    quodra::testing::ScopedEnv limit("QUODRA_FUNCTIONS.MAX_FILE_SIZE", "64");
    EXPECT_EQ(CallByName("file", {S("small.txt")}),
              Failed("file", "could not read file small.txt: file small.txt is too large (more than 64 bytes)"));
  }
  {
    // A value that is not a number fails the call itself rather than falling back to the default.
    quodra::testing::ScopedEnv limit("QUODRA_FUNCTIONS.MAX_FILE_SIZE", "lots");
    EXPECT_EQ(CallByName("file", {S("small.txt")}),
              Failed("file", "invalid QUODRA_FUNCTIONS.MAX_FILE_SIZE: want a positive number of bytes"));
  }
  // The length is given explicitly, so the NUL and the "x" after it are kept; built from a plain C
  // string, it would stop at the NUL and name "a.txt".
  const std::string nul("a.txt\0x", 7);
  // The message shows the NUL as \x00. fileexists refuses it too, even though it is not confined.
  RunCases({
      {"file", {S(nul)}, Failed("file", "invalid path \"a.txt\\x00x\": it holds a NUL byte")},
      {"fileexists", {S(nul)}, Failed("fileexists", "invalid path \"a.txt\\x00x\": it holds a NUL byte")},
  });
}

TEST_F(FileFunctionsTest, PathFunctions) {
  // fileexists follows links, so broken_link is false. abspath cleans lexically: "" gives the
  // working directory, and dots and trailing slashes are dropped. dirname of "a/b/" is "a/b",
  // while basename of "a/b/" is "b". Empty input gives "." for both, and "///" gives "/".
  RunCases({
      {"fileexists", {S("dir")}, Want(Value::True())},
      {"fileexists", {S("a.txt")}, Want(Value::True())},
      {"fileexists", {S("outside_link")}, Want(Value::True())},  // no confinement here
      {"fileexists", {S("absent")}, Want(Value::False())},
      {"fileexists", {S("broken_link")}, Want(Value::False())},
      {"abspath", {S("x/../y")}, Want(S(cwd_ + "/y"))},
      {"abspath", {S("")}, Want(S(cwd_))},
      {"abspath", {S("/a/./b//")}, Want(S("/a/b"))},
      {"dirname", {S("a/b/c")}, Want(S("a/b"))},
      {"dirname", {S("a")}, Want(S("."))},
      {"dirname", {S("/a")}, Want(S("/"))},
      {"dirname", {S("a/b/")}, Want(S("a/b"))},
      {"dirname", {S("///")}, Want(S("/"))},
      {"dirname", {S("")}, Want(S("."))},
      {"basename", {S("a/b/")}, Want(S("b"))},
      {"basename", {S("a")}, Want(S("a"))},
      {"basename", {S("///")}, Want(S("/"))},
      {"basename", {S("")}, Want(S("."))},
  });
}

TEST(PathExpandTest, ExpandsOnlyALeadingTildeSlash) {
  {
    // Only a leading "~/" is expanded, and the result is then cleaned ("~/x/../y" becomes
    // /home/u/y). A bare "~", "~user", and paths without a tilde are returned untouched, even
    // uncleaned ones like "a/../b".
    const ScopedEnv home("HOME", "/home/u");
    RunCases({
        {"pathexpand", {S("~/x/../y")}, Want(S("/home/u/y"))},
        {"pathexpand", {S("~/")}, Want(S("/home/u"))},
        {"pathexpand", {S("~")}, Want(S("~"))},
        {"pathexpand", {S("")}, Want(S(""))},
        {"pathexpand", {S("~user/x")}, Want(S("~user/x"))},
        {"pathexpand", {S("a/../b")}, Want(S("a/../b"))},
    });
  }
  // With HOME removed, expansion fails instead of looking for the home directory elsewhere.
  const ScopedEnv none("HOME", nullptr);
  EXPECT_EQ(CallByName("pathexpand", {S("~/x")}),
            Failed("pathexpand", "could not get home directory: $HOME is not defined"));
}

TEST(DigestFunctionsTest, Digests) {
  // Digests are lower-case hex of the UTF-8 bytes; the "" and "abc" inputs are the standard test
  // vectors.
  RunCases({
      {"sha256", {S("")}, Want(S("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))},
      {"sha256", {S("abc")}, Want(S("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))},
      {"sha384", {S("abc")},
       Want(S("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"))},
      {"sha512", {S("abc")},
       Want(S("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
              "454d4423643ce80e2a9ac94fa54ca49f"))},
  });
}

// Captures the lines of the component logger "functions.deprecated".
class DeprecatedLog {
 public:
  // Routes this component's lines into out_. The third argument is 0 here, unlike the 1 in the
  // registry test, yet the test shows WARN lines are still captured.
  DeprecatedLog() { log::NewLogger("functions.deprecated", &out_, 0); }
  // Runs before out_ is destroyed, so the logger stops writing to the stream before it goes away.
  ~DeprecatedLog() { log::NewLogger("functions.deprecated", nullptr, 0); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(DigestFunctionsTest, DeprecatedHashesRefuseAndWarn) {
  struct Row {
    const char* name;
    const char* advice;
  };
  for (const Row& r : {Row{"md5", "MD5 is cryptographically broken. Use sha256() or stronger."},
                       Row{"sha1", "SHA1 is cryptographically weak. Use sha256() or stronger."}}) {
    SCOPED_TRACE(r.name);
    // A fresh capture per row, so each row counts only its own lines.
    const DeprecatedLog log;
    // Both hashes are refused outright; the error ends with the advice text plus a final full
    // stop.
    EXPECT_EQ(CallByName(r.name, {S("x")}),
              "error: Call to function \"" + std::string(r.name) + "\" failed: SECURITY ERROR: " + r.name +
                  " hash function is deprecated and unsafe. " + r.advice + ".");
    const std::string line = log.text();
    // Exactly one line, meaning one warning per refused call.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_NE(line.find("[WARN][functions.deprecated] SECURITY WARNING: Using deprecated " + std::string(r.name) +
                        " hash function. " + r.advice + "\n"),
              std::string::npos)
        << line;
    // A null argument fails before the function runs, so no warning.
    EXPECT_EQ(CallByName(r.name, {Value::Null(Type::String())}), Invalid("string", "argument must not be null"));
    // An unknown argument is passed straight back as unknown, without running the function.
    EXPECT_EQ(CallByName(r.name, {Value::Unknown(Type::String())}), Want(Value::Unknown(Type::String())));
    // Neither the null call nor the unknown call added a line.
    EXPECT_EQ(log.text(), line);
  }
}

}  // namespace
}  // namespace quodra::hcl::functions
