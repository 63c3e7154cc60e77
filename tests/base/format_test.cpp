/*
 * Checks the text forms. FormatValue prints nested values with bracketed lists and key-sorted
 * maps, and Quote escapes whatever is not printable UTF-8. FormatFloatG and FormatFloatJSON give
 * the shortest digits that read back to the same double, in two layouts.
 */
#include "base/format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

// Strings inside lists print unquoted, so "a b" looks like two items. Map keys come out sorted,
// "a" before "b", whatever order they were built in, and bytes print as decimal numbers.
TEST(FormatValueTest, DefaultTextForms) {
  const struct {
    Value value;
    std::string want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(-42), "-42"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1e6), "1e+06"},
      {Value("a b"), "a b"},
      {Value(Value::Bytes{1, 2, 3}), "[1 2 3]"},
      {Value(Value::List{}), "[]"},
      {Value(Value::List{Value(1), Value("a b"), Value(),
                         Value(Value::List{Value(true), Value(1.5)}),
                         Value(Value::Map{{"b", Value(1)}, {"a", Value(Value::List{})}})}),
       "[1 a b <nil> [true 1.5] map[a:[] b:1]]"},
      {Value(Value::Map{}), "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.want);
}

TEST(FormatValueTest, Errors) {
  // An empty Error prints like a null value, and a wrapped one prints its whole message.
  EXPECT_EQ(FormatValue(Error()), "<nil>");
  EXPECT_EQ(FormatValue(Error::Wrap(Error::New("boom"), "failed")), "failed: boom");
}

TEST(QuoteTest, GoEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u65e5\u672c", "\"h\u00e9llo \u65e5\u672c\""},
      {"\u00a0", R"("\u00a0")"},  // no-break space is not printable
      {"\u00ad", R"("\u00ad")"},  // format character
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"\u0301", "\"\u0301\""},  // combining mark
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\ufffd", "\"\ufffd\""},          // a real U+FFFD is kept
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The G form switches to an exponent of at least two digits when the decimal exponent is below -4
// or at least 6, so 999999.5 stays plain while 1234567 does not. The JSON form stays plain from
// 1e-6 up to below 1e21 and pads with zeros, so 12345678901234567890 prints 17 significant digits
// then "000".
TEST(FormatFloatTest, GoShortestForms) {
  const struct {
    double in;
    std::string g;
    std::string json;
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {-1, "-1", "-1"},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {999999.5, "999999.5", "999999.5"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {1e-5, "1e-05", "0.00001"},
      {2.5e-5, "2.5e-05", "0.000025"},
      {1e-6, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {-1e-7, "-1e-07", "-1e-7"},
      {9.99e-7, "9.99e-07", "9.99e-7"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1e20, "1e+20", "100000000000000000000"},
      {12345678901234567890.0, "1.2345678901234567e+19", "12345678901234567000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e21, "1.5e+21", "1.5e+21"},
      {1e100, "1e+100", "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
      {3.141592653589793, "3.141592653589793", "3.141592653589793"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.in), c.g) << c.g;
    EXPECT_EQ(FormatFloatJSON(c.in), c.json) << c.json;
  }
  // Infinities carry an explicit sign, and NaN has none.
  EXPECT_EQ(FormatFloatG(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatG(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
}

}  // namespace
}  // namespace quodra::base
