/*
 * Pins the SQL formatter's house style through input and output pairs. Keywords are upper-cased
 * outside quoted literals and dollar-quoted bodies, surrounding whitespace and empty lines are
 * dropped, and some continuation lines are indented by the tab width. Format builds a fresh
 * SQLFormatter on each call and dereferences its result directly. The second test covers
 * rebuilding a file around its front matter, which is kept as written, and the diff output.
 */
#include "sql/formatter.h"

#include <gtest/gtest.h>

#include "sql/format_files.h"

namespace quodra::sql {
namespace {

std::string Format(std::string_view sql, int tabWidth = 2) {
  return *SQLFormatter(tabWidth, 80).FormatSQL(sql);
}

TEST(SQLFormatterTest, HouseStyle) {
  struct Case {
    const char* sql;
    const char* formatted;
  };
  const Case cases[] = {
      {"select a, b\nfrom t\nwhere x = 1\nand y = 2\norder by a",
       "SELECT a, b\nFROM t\nWHERE x = 1\n  AND y = 2\nORDER BY a"},
      {"  select a  \n\n\r\n   from t\r\n", "SELECT a\nFROM t"},
      {"select\nfrom(t)", "select\nfrom(t)"},
      // Non-overlapping replacement: of two ands in a row only the first.
      {"x and and y", "x AND and y"},
      {"Select 1 from t", "SELECT 1 FROM t"},
      {"where a\nor b\nORDERS x\nleft outer join u\nfrom v", "WHERE a\n  OR b\n  ORDERS x\n  LEFT OUTER JOIN u\nFROM v"},
      // Literals keep every byte: lines, spaces, keywords and case.
      {"select 'a  \n\n   from b  ' from t", "SELECT 'a  \n\n   from b  ' FROM t"},
      {"select \"select \" as x", "SELECT \"select \" AS x"},
      {"select `from  \n  x` from t", "SELECT `from  \n  x` FROM t"},
      {"select E'it\\'s from \n and x' from t", "SELECT E'it\\'s from \n and x' FROM t"},
      {"create function f() as $body$\n  select 1\n    and 2\n\n$body$ language sql",
       "CREATE function f() AS $body$\n  select 1\n    and 2\n\n$body$ language sql"},
      // Comments are text like any other.
      {"-- don't select it\nselect 1", "-- don't SELECT it\nSELECT 1"},
      // An unclosed literal runs to the end and stays as written.
      {"select 'open\n  and x ", "SELECT 'open\n  and x "},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.sql), c.formatted) << c.sql;
  // The indent is exactly tabWidth spaces: a width of 4 gives four spaces, and 0 gives none.
  EXPECT_EQ(Format("a\nand b", 4), "a\n    AND b");
  EXPECT_EQ(Format("a\nand b", 0), "a\nAND b");
}

TEST(SQLFormatterTest, RebuiltFileKeepsItsFrontMatter) {
  const std::string header = "-- owner: data\n---\n# the view\nname: \"v\"\nextra: {a: 1}\n---";
  // The header is kept byte for byte, then come a blank line, the body and a closing newline. A
  // file with no front matter gets one with an empty name.
  EXPECT_EQ(ReconstructSQLFile(header + "\nselect 1", "SELECT 1"), header + "\n\nSELECT 1\n");
  EXPECT_EQ(ReconstructSQLFile(header, ""), header + "\n\n\n");
  EXPECT_EQ(ReconstructSQLFile("select 1\n", "SELECT 1"), "---\nname: \n---\n\nSELECT 1\n");
  EXPECT_EQ(GenerateDiff("a\n\nb\nc", "a\nb\nc", "f.sql"),
            "--- f.sql (original)\n+++ f.sql (formatted)\n+b\n-b\n+c\n-c\n");
}

}  // namespace
}  // namespace quodra::sql
