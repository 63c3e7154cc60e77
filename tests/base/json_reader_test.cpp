#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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
    std::string out;
    EXPECT_FALSE(JsonReader::Read(c.in, [&out](JsonReader& r) {
      r.ReadString(out);
      r.ExpectEnd();
    }));
    EXPECT_EQ(out, c.want);
    // Read in pieces, through a window smaller than the string.
    for (std::size_t piece : {1, 2, 7}) {
      std::string view;
      auto steps = [&view](JsonReader& r) {
        view = r.ReadStringView();
        r.ExpectEnd();
      };
      EXPECT_FALSE(JsonReader::Read(PiecesOf(c.in, piece), steps, 4));
      EXPECT_EQ(view, c.want) << piece;
    }
  }
}

// Long strings are scanned many bytes at a time: whatever place in a block
// the first byte that needs care takes, the string reads as it does a byte
// at a time, and a control byte fails at its own offset.
TEST(JsonReaderTest, LongStringsStopAtTheirFirstSpecialByte) {
  struct Special {
    std::string in;
    std::string want;  // empty: the control byte fails
  };
  const Special specials[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
      {"\x01", ""},
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(special.in + " at " + std::to_string(at));
      const std::string before(at, 'a');
      const std::string after(at % 7 + 17, 'b');
      const std::string text = "{\"k\":\"" + before + special.in + after + "\"}";
      Value v;
      Error err = JsonReader::Read(text, [&v](JsonReader& r) { r.ReadValue(v); });
      if (special.want.empty()) {
        EXPECT_EQ(err.message(),
                  "invalid control character in string at offset " + std::to_string(6 + at));
        continue;
      }
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(v, Value(Value::Map{{"k", before + special.want + after}}));
    }
  }
}

// A key that comes twice in one object keeps its last value, whatever the
// kinds of the two values.
TEST(JsonReaderTest, RepeatedKeysKeepTheLastValue) {
  struct Case {
    std::string in;
    Value want;
  };
  const Case cases[] = {
      {R"({"k":"x","k":"y"})", "y"},
      {R"({"k":1,"k":"y"})", "y"},
      {R"({"k":"x","k":[1]})", Value::List{1}},
      {R"({"a":"x","k":"y","a":"z"})", Value(Value::Map{{"a", "z"}, {"k", "y"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Value v;
    ASSERT_FALSE(JsonReader::Read(c.in, [&v](JsonReader& r) { r.ReadValue(v); }));
    if (c.want.is_map()) {
      EXPECT_EQ(v, c.want);
    } else {
      EXPECT_EQ(v, Value(Value::Map{{"k", c.want}}));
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
    Value v;
    auto steps = [&v](JsonReader& r) {
      r.ReadValue(v);
      r.ExpectEnd();
    };
    EXPECT_FALSE(JsonReader::Read(PiecesOf(text, piece), steps, 8));
    EXPECT_EQ(v, Value(Value::Map{
                     {"a_rather_long_key", 12345678901},
                     {"s", longText},
                     {"l", Value::List{1500.0, "caf\xC3\xA9 \xF0\x9F\x98\x80", true, nullptr}},
                 }));
  }
}

// A failure ends the steps and comes back as a value naming the offset, from
// the reader itself or from a step that refuses what it read.
TEST(JsonReaderTest, FailuresComeBackAsErrorsNamingTheOffset) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a" 1})", "invalid character '1', expected ':' at offset 5"},
      {R"({"a":1)", "unexpected end of JSON input at offset 6"},
      {R"({"a":"x"})", "a wants a number at offset 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bool after = false;
    Error err = JsonReader::Read(c.in, [&after](JsonReader& r) {
      r.BeginObject();
      std::string_view key;
      while (r.NextMember(key)) {
        if (r.Peek() == '"') {
          r.Skip();
          r.Fail("a wants a number");
        }
        r.ReadInt();
      }
      after = true;
    });
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(after);
  }
}

// Try keeps a failure in the steps it runs from ending the outer ones; a
// failure met elsewhere passes through Fail as it stands; a piece counts
// its offsets from the start of the larger text.
TEST(JsonReaderTest, TryAndPiecesKeepTheOffsets) {
  const std::string text = R"([1, "two", 3])";
  auto piece = JsonReader::ReadPiece(std::string_view(text).substr(4, 5), 4,
                                     [](JsonReader& r) { r.ReadInt(); });
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->offset, 4u);
  EXPECT_EQ(piece->message, "expected an integer at offset 4");

  std::optional<JsonReader::Failure> inner;
  Error err = JsonReader::Read(text, [&](JsonReader& r) {
    r.BeginArray();
    inner = r.Try([&r] {
      while (r.NextElement()) r.ReadInt();
    });
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->offset, 4u);
    r.Fail(*piece);
  });
  EXPECT_EQ(err.message(), piece->message);
  EXPECT_FALSE(JsonReader::ReadPiece("7", 100, [](JsonReader& r) { r.ReadInt(); }));
}

// Cuts fall only on commas between members: not inside strings (escaped
// quotes included) and not inside nested values.
TEST(JsonReaderTest, SplitMembersCutsBetweenMembersOnly) {
  const std::string text = R"({"a":1, "b":[1,{"c":"},"}], "d\"}":{"e":[]}} tail)";
  const auto each = SplitMembers(text, 0);
  ASSERT_TRUE(each.has_value());
  EXPECT_EQ(each->runs, (std::vector<std::string_view>{R"("a":1)", R"( "b":[1,{"c":"},"}])",
                                                      R"( "d\"}":{"e":[]})"}));
  EXPECT_EQ(each->size, text.size() - 5);
  const auto whole = SplitMembers(text, 1000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->runs, (std::vector<std::string_view>{std::string_view(text).substr(1, text.size() - 7)}));
  const auto empty = SplitMembers("{ }", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->runs, (std::vector<std::string_view>{" "}));
  for (const char* bad : {"", "[1]", R"({"a":1)", R"({"a":"})", R"({"a":"\)", R"({"a":1])"}) {
    EXPECT_FALSE(SplitMembers(bad, 0).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quodra::base
