#include "provider/provider.h"

#include <gtest/gtest.h>

namespace quodra::provider {
namespace {

TEST(StubRowsTest, AnswersWithoutADatabaseBeforeAndAfterClose) {
  StubRows rows;
  auto columns = rows.Columns();
  ASSERT_TRUE(columns.ok()) << columns.error().message();
  EXPECT_TRUE(columns->empty());
  EXPECT_FALSE(rows.Next());
  std::string text;
  EXPECT_EQ(rows.Scan({&text}).message(), "no rows to scan");
  EXPECT_TRUE(rows.Err().ok());

  EXPECT_TRUE(rows.Close().ok());
  EXPECT_TRUE(rows.Close().ok()) << "a second Close succeeds too";

  columns = rows.Columns();
  ASSERT_FALSE(columns.ok());
  EXPECT_EQ(columns.error().message(), "rows are closed");
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Scan({}).message(), "no rows to scan");
  EXPECT_TRUE(rows.Err().ok());
}

TEST(StubDialectParserTest, AcceptsNothing) {
  StubDialectParser parser;
  for (const base::Value& token : {base::Value("SELECT"), base::Value("INT"), base::Value("a"),
                                   base::Value("("), base::Value(42)}) {
    EXPECT_FALSE(parser.CanParseStatement(token, {}));
    EXPECT_FALSE(parser.CanParseDataType(token, {}));
    EXPECT_FALSE(parser.CanParseExpression(token, {}));
  }
}

TEST(StubDialectParserTest, ParsingFailsWithStartPositionUnchanged) {
  struct Case {
    std::vector<base::Value> tokens;
    std::int64_t start;
  };
  const Case cases[] = {
      {{}, 5},
      {{}, 0},
      {{"SELECT", "a", ";"}, 0},
      {{"VARCHAR", "(", 255, ")"}, 1},
  };
  StubDialectParser parser;
  for (const auto& c : cases) {
    for (const ParseResult& r :
         {parser.ParseStatement(c.tokens, c.start), parser.ParseDataType(c.tokens, c.start),
          parser.ParseExpression(c.tokens, c.start)}) {
      EXPECT_EQ(r.error.message(), "dialect parser not implemented");
      EXPECT_TRUE(r.value.is_null());
      EXPECT_EQ(r.next, c.start);
    }
  }
}

}  // namespace
}  // namespace quodra::provider
