// scan database: byte sizes, type detection, flag checks and the rules for
// the output file.
#include "cli/governance/scan_database.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace quodra::cli::governance {
namespace {

// Units step by 1024 with one decimal place; below 1024, negatives included, the raw number prints
// with B. GB is the largest unit, so 1099511627776 prints as 1024.0 GB.
TEST(ScanDatabase, FormatBytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"}, {-5, "-5 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1099511627776, "1024.0 GB"},
      {2 * 1099511627776, "2048.0 GB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(ScanDatabase, TypeDetection) {
  struct Case {
    std::string url, type, want, error;
  };
  // An explicit type wins and is lowercased: PostgreSQL gives postgresql and anything passes
  // through. Otherwise the URL scheme, in any case, or a .sqlite suffix decides.
  const Case cases[] = {
      {"", "PostgreSQL", "postgresql", ""},
      {"x", "anything", "anything", ""},
      {"MySQL://u:p@tcp(h:3306)/d", "", "mysql", ""},
      {"postgres://h/d", "", "postgresql", ""},
      {"postgresql://h/d", "", "postgresql", ""},
      {"sqlserver://h", "", "mssql", ""},
      {"mssql://h", "", "mssql", ""},
      {"sqlite://a.db", "", "sqlite", ""},
      {"data/app.sqlite", "", "sqlite", ""},
      {"sqlite3://x.db", "", "sqlite", ""},
      {"", "", "",
       "either --database-url (for SQL databases) or --database-type=dynamodb (for DynamoDB) must be "
       "specified"},
      {"oracle://scott:tiger@h/x", "", "",
       "cannot auto-detect database type from URL: oracle://scott@h/x. Please specify --database-type"},
  };
  for (const Case& c : cases) {
    auto got = parseDatabaseType(c.url, c.type);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.url;
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Empty options show which flag each type requires: a URL for postgresql, a region for dynamodb.
  ScanOptions o;
  EXPECT_EQ(validateScanFlags("postgresql", o).message(), "--database-url is required for postgresql database scans");
  EXPECT_EQ(validateScanFlags("dynamodb", o).message(), "--aws-region is required for DynamoDB scans");
}

TEST(ScanDatabase, OutputFileRules) {
  quodra::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string name, cleaned, error;
  };
  const Case cases[] = {
      {"out.json", "out.json", ""},
      {"./sub//x.json", "sub/x.json", ""},
      {"sub/../y.json", "y.json", ""},
      {"/tmp/abs.json", "", "absolute file paths not allowed for security reasons: /tmp/abs.json"},
      {"../up.json", "", "path traversal not allowed in filename: ../up.json"},
      {"data..json", "", "path traversal not allowed in filename: data..json"},
      {"missing/z.json", "", "failed to write output file"},
  };
  for (const Case& c : cases) {
    auto got = writeOutputFile(c.name, "{}");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.cleaned);
      EXPECT_EQ(*base::ReadFile(c.cleaned), "{}");
      struct stat st {};
      ASSERT_EQ(::stat(c.cleaned.c_str(), &st), 0);
      // The file mode is 0644 less the process umask; the lambda reads the umask by setting it to
      // 0 and putting it back at once.
      EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Only the start of the message is compared, since the error may carry further detail after
      // it.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
  }
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace quodra::cli::governance
