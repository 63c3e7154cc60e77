// The lexical checks of a database connection URL, and the URL parser under
// them.
#include "cli/governance/database_url.h"

#include <string>

#include <gtest/gtest.h>

namespace quodra::cli::governance {
namespace {

struct Case {
  std::string url;
  std::string type;
  std::string error;  // "" when accepted
};

TEST(ValidateDatabaseURL, Rules) {
  const std::string long4096 = "postgres://h/" + std::string(4096 - 13, 'a');
  const Case cases[] = {
      {"", "postgres", "database URL cannot be empty"},
      {long4096, "postgres", ""},
      {long4096 + "a", "postgres", "database URL too long (max 4096 characters): 4097"},
      {":memory:", "sqlite", ""},
      {"sqlite://:memory:", "sqlite", ""},
      {"data/app.db", "sqlite", ""},
      {"data/$app.db", "sqlite", "dangerous characters found in SQLite file path"},
      {"../up/app.db", "sqlite3", ""},
      {"mysql://u:p@tcp(127.0.0.1:3306)/db", "mysql", ""},
      {"postgres://u:p@db.example.com/x(y", "postgres", "dangerous character '(' found in database URL"},
      // Two query parameters pass; "&" or "$" outside the query does not.
      {"postgres://u:p@db.example.com/x?sslmode=require&connect_timeout=5", "postgres", ""},
      {"mysql://u:p@tcp(db:3306)/x?a=1&b=2", "mysql", ""},
      {"postgres://u:p&w@db.example.com/x", "postgres", "dangerous character '&' found in database URL"},
      {"postgres://u:p%26w@db.example.com/x", "postgres", ""},
      {"postgres://u:p$w@db.example.com/x", "postgres", "dangerous character '$' found in database URL"},
      {"postgres://u:p@[::1]:5432/x", "postgres", "dangerous character '[' found in database URL"},
      {"mysql://u:p@[::1]:3306/x", "mysql", ""},
      {"postgresql://h/x", "mssql",
       "invalid scheme 'postgresql' for database type 'mssql', expected one of: [sqlserver mssql]"},
      {"oracle://h/x", "oracle", "unsupported database type: oracle"},
      {"postgres://my-UpDates.example.com/x", "postgres",
       "invalid hostname: suspicious pattern 'UPDATE' found in hostname"},
      {"postgres://h:0/x", "postgres", "invalid port: port number out of range (1-65535): 0"},
      {"postgres://h:5433/x", "postgres", ""},
      {"postgres://h:99999999999999999999/x", "postgres",
       "invalid port: invalid port number: 99999999999999999999"},
      {"sqlite://h:7/x.db", "sqlite", ""},
      {"postgres://h/x?name=%27a", "postgres",
       "suspicious query parameters: SQL injection pattern ''' detected in query parameters"},
      {"postgres://h/x?q=drop+table", "postgres",
       "suspicious query parameters: SQL injection pattern 'DROP TABLE' detected in query parameters"},
      {"postgres://h/x?q=%zz", "postgres",
       "suspicious query parameters: failed to decode query parameters: invalid URL escape \"%zz\""},
      {"postgres://h/x?sslmode=prefer", "postgres", "invalid PostgreSQL sslmode: prefer"},
      {"mysql://u:p@tcp(h:3306)/x?allowAllFiles=TRUE", "mysql", ""},
      {"mysql://u:p@tcp(h:3306)/x?allowAllFiles=true", "mysql",
       "dangerous MySQL parameter 'allowAllFiles' set to true"},
      {"sqlserver://h/x?encrypt=disable", "mssql", "invalid SQL Server encrypt parameter: disable"},
      {"sqlserver://h/x?encrypt=True", "sqlserver", "invalid SQL Server encrypt parameter: True"},
      {"sqlite://bad_host/x.db", "sqlite", "invalid hostname: hostname contains invalid characters: bad_host"},
      {"sqlite://" + std::string(254, 'a') + "/x.db", "sqlite",
       "invalid hostname: hostname too long (max 253 characters): 254"},
      {"file:///tmp/run.sh", "sqlite", "suspicious file extension in SQLite path: .sh"},
      {"file:///tmp/../etc/x.db", "sqlite", "path traversal detected in SQLite database path"},
      {"file:///tmp/x.db", "sqlite", ""},
      {"postgres://u:p@h/x%zz", "postgres", "invalid URL format: invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    base::Error err = validateDatabaseURL(c.url, c.type);
    EXPECT_EQ(err.message(), c.error) << c.type << " " << c.url.substr(0, 80);
  }
}

// No refusal, the parser's own included, shows the password.
TEST(ValidateDatabaseURL, RefusalsNeverShowThePassword) {
  const Case cases[] = {
      {"postgres://u:s3cretPW@h:abc/x", "postgres", ""},
      {"postgres://u:s3cretPW%zz@h/x", "postgres", ""},
      {"postgres://u:s3cretPW@bad_host/x", "postgres", ""},
      {"postgres://u:s3cretPW&@h/x", "postgres", ""},
      {"postgresql://u:s3cretPW@h/x", "mssql", ""},
  };
  for (const Case& c : cases) {
    base::Error err = validateDatabaseURL(c.url, c.type);
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err.message().find("s3cretPW"), std::string::npos) << err.message();
  }
}

TEST(ParseURL, Parts) {
  auto u = ParseURL("PostgreSQL://us%40r:p%3Aw@[::1]:5432/db%20x?a=1&b=x+y#frag");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "postgresql");
  EXPECT_EQ(u->user, "us@r");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "5432");
  EXPECT_EQ(u->path, "/db x");
  EXPECT_EQ(u->rawQuery, "a=1&b=x+y");
  EXPECT_EQ(u->QueryValue("b"), "x y");
  EXPECT_EQ(u->QueryValue("missing"), "");

  auto opaque = ParseURL("file:data/app.db");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->opaque, "data/app.db");
  EXPECT_EQ(opaque->path, "");

  EXPECT_FALSE(ParseURL("postgres://h:12x/db").ok());
  EXPECT_FALSE(ParseURL(":nothing").ok());
  EXPECT_FALSE(ParseURL("postgres://h/\x01").ok());
}

}  // namespace
}  // namespace quodra::cli::governance
