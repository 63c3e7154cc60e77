// The parser's cache of files by name.
#include <string>

#include <gtest/gtest.h>

#include "platform/hcl/file_cache.h"
#include "support/temp_dir.h"

namespace quodra::platform::hcl {
namespace {

// The cache is keyed by name alone: the second call's different text is ignored and the first
// parse is returned, so Files() holds one entry.
TEST(HclFileCacheTest, ASecondRequestForANameReturnsTheFirstParse) {
  Parser parser;
  const ParsedFile& first = parser.ParseHCL("a = 1\n", "main.qd");
  const ParsedFile& second = parser.ParseHCL("b = 2\n", "main.qd");
  EXPECT_EQ(first.file, second.file);
  EXPECT_EQ(second.file->body().attributes[0].name, "a");
  EXPECT_EQ(parser.Files().size(), 1u);
  EXPECT_EQ(parser.Cached("main.qd"), &first);
  EXPECT_EQ(parser.Cached("other.qd"), nullptr);
}

// A failed parse is cached too: the corrected text is never parsed, and the stored diagnostics
// come back unchanged.
TEST(HclFileCacheTest, AFailedParseFailsAgainWithTheSameDiagnostics) {
  Parser parser;
  std::string text = parser.ParseHCL("a = \n", "bad.qd").diags.Text();
  EXPECT_EQ(text,
            "bad.qd:1,5-2,1: Invalid expression; Expected the start of an expression, but found an "
            "invalid expression token.");
  const ParsedFile& again = parser.ParseHCL("a = 1\n", "bad.qd");
  EXPECT_TRUE(again.diags.HasErrors());
  EXPECT_EQ(again.diags.Text(), text);
}

// A read failure is not cached, so a later call retries the read. Once a file has been read, its
// tree is returned even after the file on disk changes.
TEST(HclFileCacheTest, FilesAreReadOnceAndUnreadableFilesAreNotCached) {
  testing::TempDir dir;
  const std::string path = dir / "main.qd";
  Parser parser;
  // ParsedFile is taken by value here, so the comparison at the end checks the shared file pointer
  // rather than the reference identity.
  ParsedFile missing = parser.ParseHCLFile(path);
  EXPECT_EQ(missing.file, nullptr);
  EXPECT_EQ(missing.diags.Text(), "Failed to read file; The configuration file \"" + path +
                                      "\" could not be read.");
  EXPECT_EQ(parser.Cached(path), nullptr);

  dir.Write("main.qd", "a = 1\n");
  ParsedFile read = parser.ParseHCLFile(path);
  ASSERT_NE(read.file, nullptr);
  EXPECT_TRUE(read.diags.empty());
  dir.Write("main.qd", "a = 1 +\n");
  ParsedFile cached = parser.ParseHCLFile(path);
  EXPECT_EQ(cached.file, read.file);
  EXPECT_TRUE(cached.diags.empty());
}

}  // namespace
}  // namespace quodra::platform::hcl
