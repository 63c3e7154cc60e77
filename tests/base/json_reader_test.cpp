#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json_pieces.h"

namespace quodra::base {
namespace {

using testing::PiecesOf;

TEST(JsonReaderTest, StringsDecodeEscapesAndRepairBadText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u00e9\/\b\f\r")", "\xC3\xA9/\b\f\r"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    JsonReader r(c.in);
    std::string out;
    r.ReadString(out);
    r.ExpectEnd();
    EXPECT_EQ(out, c.want);
    // Read in pieces, through a window smaller than the string.
    for (std::size_t piece : {1, 2, 7}) {
      JsonReader pieces(PiecesOf(c.in, piece), 4);
      EXPECT_EQ(pieces.ReadStringView(), c.want) << piece;
      pieces.ExpectEnd();
    }
  }
}

// Members read from a window far smaller than the text: keys, long strings
// and numbers that straddle two reads come out whole.
TEST(JsonReaderTest, WindowSmallerThanTheText) {
  const std::string longText(300, 'x');
  const std::string text = R"({"a_rather_long_key": 12345678901, "s": ")" + longText +
                           R"(", "l": [1.5e3, "caf\u00e9 \ud83d\ude00", true, null]})";
  for (std::size_t piece : {1, 3, 1000}) {
    SCOPED_TRACE(piece);
    JsonReader r(PiecesOf(text, piece), 8);
    Value v = r.ReadValue();
    r.ExpectEnd();
    EXPECT_EQ(v, Value(Value::Map{
                     {"a_rather_long_key", 12345678901},
                     {"s", longText},
                     {"l", Value::List{1500.0, "caf\xC3\xA9 \xF0\x9F\x98\x80", true, nullptr}},
                 }));
  }
}

}  // namespace
}  // namespace quodra::base
