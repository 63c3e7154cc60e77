/*
 * Checks the text parsers and the converters from a file's `base::Value` to field types. Most
 * tests are tables that pair an input with the wanted result, where `std::nullopt` means the input
 * is rejected. Converter failures are compared by their full message, including the `item 0:` or
 * key prefix that list and map converters put before the inner reason.
 */
#include "config/convert.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace quodra::config {
namespace {

using base::Value;

// Accepted inputs are decimal with an optional sign, or a `0x`/`0o`/`0b` prefix in either letter
// case after the sign. The exact int64 bounds parse, while one past either bound, such as
// 9223372036854775808 or 0x8000000000000000, yields nullopt instead of wrapping. Spaces,
// underscores, fractions and trailing letters are all rejected.
TEST(ParseIntText, AcceptsDecimalAndPrefixedTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"5432", 5432},
      {"05432", 5432},  // a leading zero stays decimal
      {"0", 0},
      {"-17", -17},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"0o8", std::nullopt},
      {"08x", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1_000", std::nullopt},
      {"abc", std::nullopt},
  };
  // Streaming the text makes a failing row name its input, since the loop gives no other context.
  for (const auto& c : cases) EXPECT_EQ(ParseIntText(c.text), c.want) << c.text;
}

// Only three casings of each word are accepted, plus the digits 0 and 1, so "tRuE", "yes" and "2"
// are all rejected.
TEST(ParseBoolText, AcceptsTheUsualWordsAndDigits) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"true", true},   {"True", true},   {"TRUE", true},   {"1", true},
      {"false", false}, {"False", false}, {"FALSE", false}, {"0", false},
      {"yes", std::nullopt}, {"tRuE", std::nullopt}, {"", std::nullopt},
      {"2", std::nullopt},   {" true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBoolText(c.text), c.want) << c.text;
}

TEST(SplitList, SplitsAtEveryComma) {
  using L = std::vector<std::string>;
  // Empty input gives no items at all, not one empty item.
  EXPECT_EQ(SplitList(""), L{});
  EXPECT_EQ(SplitList("a"), L{"a"});
  EXPECT_EQ(SplitList("a,b"), (L{"a", "b"}));
  // Doubled and trailing commas keep their empty items, and the spaces in the next case are not
  // trimmed.
  EXPECT_EQ(SplitList("a,,b,"), (L{"a", "", "b", ""}));
  EXPECT_EQ(SplitList(" a, b"), (L{" a", " b"}));
}

// A whole double such as 3.0 converts to the integer 3, and text goes through the integer parser,
// so "0x10" becomes 16.
TEST(ConvertValue, ScalarsOfTheFileConvertToFieldTypes) {
  EXPECT_EQ(*ToInt(Value(3.0)), 3);
  EXPECT_EQ(*ToInt(Value(std::uint64_t{42})), 42);
  EXPECT_EQ(*ToInt(Value("0x10")), 16);
  EXPECT_EQ(*ToBool(Value(std::int64_t{1})), true);
  EXPECT_EQ(*ToBool(Value("False")), false);
  EXPECT_EQ(*ToText(Value(std::int64_t{-5})), "-5");
  EXPECT_EQ(*ToText(Value(1.5)), "1.5");
  // Large doubles are written out in full digits rather than in exponent notation.
  EXPECT_EQ(*ToText(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(*ToText(Value(true)), "true");
  EXPECT_EQ(*ToTextList(Value(Value::List{Value(std::int64_t{1}), Value("x")})),
            (std::vector<std::string>{"1", "x"}));
  // A single text value becomes a list by splitting at commas.
  EXPECT_EQ(*ToTextList(Value("a,b")), (std::vector<std::string>{"a", "b"}));
}

// Each row calls `.error()`, so every conversion listed must fail; 1 << 63 is 9223372036854775808,
// one past the int64 maximum.
TEST(ConvertValue, MismatchesFailWithAReason) {
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  } cases[] = {
      {"fractional", ToInt(Value(1.5)).error(), "1.5 is not an integer"},
      {"huge unsigned", ToInt(Value(std::uint64_t{1} << 63)).error(),
       "9223372036854775808 is out of the integer range"},
      {"bool as int", ToInt(Value(true)).error(), "expected an integer, got a boolean"},
      {"text as int", ToInt(Value("abc")).error(), "\"abc\" is not an integer"},
      {"two as bool", ToBool(Value(std::int64_t{2})).error(), "expected a boolean, got an integer"},
      {"word as bool", ToBool(Value("maybe")).error(), "\"maybe\" is not a boolean"},
      {"list as text", ToText(Value(Value::List{})).error(), "expected text, got a list"},
      {"map in list", ToTextList(Value(Value::List{Value(Value::Map{})})).error(),
       "item 0: expected text, got a map"},
      {"text as map", ToAnyMap(Value("x")).error(), "expected a map, got text"},
      {"nested header", ToTextMap(Value(Value::Map{{"h", Value(Value::Map{})}})).error(),
       "h: expected text, got a map"},
      {"scalar provider", ToMapOfMaps(Value(Value::Map{{"pg", Value(std::int64_t{1})}})).error(),
       "pg: expected a map, got an integer"},
  };
  // Whole messages are compared, so any change to their wording or to the nesting prefixes breaks
  // these rows.
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.name;
}

}  // namespace
}  // namespace quodra::config
