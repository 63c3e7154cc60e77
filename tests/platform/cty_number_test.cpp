/*
 * Tests Number, an arbitrary-precision number covering parsing, printing, arithmetic, conversion
 * to double and int64, comparison and rounding helpers. Operand builds numbers in three ways: text
 * parsed at 512 bits, doubles and int64s. A number's origin sets its precision, and precision
 * changes how results print. Most results are compared as ToString text, so each expectation also
 * fixes the printing rule: plain decimal with no exponent, and "+Inf" or "-Inf" for infinities.
 */
#include "platform/cty/number.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quodra::platform::cty {
namespace {

// Operands are written as text (512 bits), "d:<double>" (53 bits) or
// "i:<int64>" (64 bits), as the three ways numbers come into being.
Number Operand(const std::string& s) {
  // rfind starting at position 0 only matches the prefix at the very start.
  if (s.rfind("d:", 0) == 0) return Number::FromDouble(std::stod(s.substr(2)));
  if (s.rfind("i:", 0) == 0) return Number::FromInt64(std::stoll(s.substr(2)));
  auto n = Number::Parse(s);
  EXPECT_TRUE(n.has_value()) << s;
  // Text that fails to parse fails the test but still yields a default Number, so the case can run
  // on.
  return n.value_or(Number());
}

// Expected texts were produced by the reference implementation of the
// value library for the same operands.
TEST(CtyNumberTest, TextIsShortestDecimalAtTheNumbersPrecision) {
  struct Case {
    std::string in, text;
  } cases[] = {
      {"0", "0"},
      {"42", "42"},
      {"-7", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},               // 2^63: exact beyond int64
      {"1267650600228229401496703205376", "1267650600228229401496703205376"},  // 2^100
      {"1e30", "1000000000000000000000000000000"},
      {"0.1", "0.1"},
      {"1.5", "1.5"},
      {"0.000001", "0.000001"},
      {"1e-7", "0.0000001"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
      {"1p3", "8"},
      {"5.", "5"},
      {".5", "0.5"},
      {"+7", "7"},
      {"00012", "12"},
      {"1E+2", "100"},
      {"d:0.1", "0.1"},
      {"d:1.4142135623730951", "1.4142135623730951"},
      {"d:1152921504606846976", "1152921504606847000"},  // 2^60 as a double: 53-bit digits, then zeros
      {"d:1e23", "100000000000000000000000"},
      {"d:1234567.5", "1234567.5"},
      {"i:-9223372036854775808", "-9223372036854775808"},
      {"Inf", "+Inf"},
      {"-inf", "-Inf"},
  };
  // Doubles print only the digits their 53 bits resolve, so 2^60 as a double prints
  // 1152921504606847000 while 2^100 parsed from text prints exactly. Forms such as "5.", ".5",
  // "+7", "00012" and "1p3" (1 times 2^3) are accepted.
  for (const auto& c : cases) EXPECT_EQ(Operand(c.in).ToString(), c.text) << c.in;

  // 1e-400 prints as "0." followed by 399 zeros and a final 1, which is 402 characters, because no
  // exponent is ever used.
  std::string tiny = Operand("1e-400").ToString();
  EXPECT_EQ(tiny.size(), 402u);
  EXPECT_EQ(tiny.substr(0, 6), "0.0000");
  EXPECT_EQ(tiny.back(), '1');
}

// Results take the precision of their operands. Two doubles multiplied give about 33 digits, a
// double times the 512-bit 1 shows the double's full binary expansion, and int64 1/3 prints 20
// digits. int64 results grow past the limits instead of wrapping. % keeps the dividend's sign, so
// -7 % 3 is -1 and 7 % -3 is 1, and x % 0 gives x.
TEST(CtyNumberTest, ArithmeticMatchesTheReference) {
  struct Case {
    char op;
    std::string a, b, want;
  } cases[] = {
      {'+', "0.1", "0.2", "0.3"},
      {'/', "1", "3",
       "0.3333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333333"
       "3333333333333333333333333333333333333333333333333333335"},
      {'*', "d:1.4142135623730951", "d:1.4142135623730951", "2.00000000000000027343234630647693"},
      {'*', "d:1.4142135623730951", "1", "1.4142135623730951454746218587388284504413604736328125"},
      {'/', "i:1", "i:3", "0.33333333333333333334"},
      {'*', "d:3786556272.1322174", "i:126", "477106090288.6593933"},
      {'+', "9007199254740993", "0", "9007199254740993"},
      {'*', "100000000000000000000", "100000000000000000000", "10000000000000000000000000000000000000000"},
      {'*', "i:9223372036854775807", "i:2", "18446744073709551614"},
      {'-', "i:-9223372036854775808", "i:1", "-9223372036854775809"},
      {'%', "-7", "3", "-1"},
      {'%', "7", "-3", "1"},
      {'%', "5.5", "2", "1.5"},
      {'%', "-5.5", "2", "-1.5"},
      {'%', "1", "0", "1"},
      {'/', "10", "4", "2.5"},
      {'/', "1", "0", "+Inf"},
      {'/', "-2", "0", "-Inf"},
      {'/', "0", "5", "0"},
      {'+', "Inf", "1", "+Inf"},
      {'*', "-Inf", "-2", "+Inf"},
      {'/', "3", "Inf", "0"},
      // Remainders of large whole numbers are exact.
      {'%', "1267650600228229401496703205377", "3", "2"},
      {'%', "10000000000000000000000000000000000000123", "1000007", "481891"},
  };
  for (const auto& c : cases) {
    Number a = Operand(c.a), b = Operand(c.b);
    // Any character other than + - * / falls through to Modulo.
    base::Result<Number> r = c.op == '+'   ? Number::Add(a, b)
                             : c.op == '-' ? Number::Subtract(a, b)
                             : c.op == '*' ? Number::Multiply(a, b)
                             : c.op == '/' ? Number::Divide(a, b)
                                           : Number::Modulo(a, b);
    ASSERT_TRUE(r.ok()) << c.a << c.op << c.b << ": " << r.error().message();
    EXPECT_EQ(r->ToString(), c.want) << c.a << c.op << c.b;
  }
  // Rounding errors of one third cancel: (2/3)*3 and 1/3+1/3+1/3 are whole.
  Number third = *Number::Divide(Operand("1"), Operand("3"));
  EXPECT_EQ(Number::Multiply(*Number::Divide(Operand("2"), Operand("3")), Operand("3"))->ToString(), "2");
  EXPECT_EQ(Number::Add(*Number::Add(third, third), third)->ToString(), "1");
}

// Operations with no defined result return errors: opposite infinities summed, infinity minus
// itself, zero times infinity, 0/0 or inf/inf, and modulo with infinity. Here zero is a
// default-constructed Number.
TEST(CtyNumberTest, OperationsWithoutANumberFail) {
  Number inf = Number::Infinity(false), ninf = Number::Infinity(true), zero, two = Number::FromInt64(2);
  struct Case {
    base::Result<Number> r;
    std::string message;
  } cases[] = {
      {Number::Add(inf, ninf), "can't compute sum of opposing infinities"},
      {Number::Subtract(inf, inf), "can't subtract infinity from itself"},
      {Number::Subtract(ninf, ninf), "can't subtract infinity from itself"},
      {Number::Multiply(zero, inf), "can't multiply zero by infinity"},
      {Number::Divide(zero, zero), "can't divide zero by zero or infinity by infinity"},
      {Number::Divide(inf, ninf), "can't divide zero by zero or infinity by infinity"},
      {Number::Modulo(inf, two), "can't use modulo with infinity"},
      {Number::Modulo(two, inf), "can't use modulo with zero and infinity"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.message;
    EXPECT_EQ(c.r.error().message(), c.message);
  }
}

// Spaces, hex, binary, underscores, NaN, "INF" and "infinity" are all rejected, while "Inf" and
// "-inf" parse elsewhere. "1e10000000000" fails outright, whereas "1e1000000000" parses and
// becomes +Inf.
TEST(CtyNumberTest, ParseAcceptsOnlyNumberText) {
  for (const char* bad : {"", "+", "-", ".", "1e", "1e+", "0x10", "1_000", "0b101", " 12", "12 ", "NaN", "nan",
                          "infinity", "INF", "1.2.3", "1e5e5", "abc", "1e10000000000"}) {
    EXPECT_FALSE(Number::Parse(bad).has_value()) << bad;
  }
  // Magnitudes are bounded (about 1e+-4932) so printing stays cheap.
  EXPECT_EQ(Number::Parse("1e1000000000")->ToString(), "+Inf");
  EXPECT_EQ(Number::Parse("-1e5000")->ToString(), "-Inf");
  EXPECT_EQ(Number::Parse("-1e-1000000000")->ToString(), "0");
  EXPECT_EQ(Number::Parse("1e-5000")->ToString(), "0");
  // 1e4900 prints as a 1 followed by 4900 zeros, which is 4901 characters.
  EXPECT_EQ(Number::Parse("1e4900")->ToString().size(), 4901u);
  // Very long digit strings still round correctly.
  std::string third = "0." + std::string(50000, '3');
  // Fifty thousand threes must round to the same 512-bit value as dividing 1 by 3. A 1 followed by
  // 30000 zeros, scaled by e-30000, must come back as exactly 1.
  EXPECT_TRUE(*Number::Parse(third) == *Number::Divide(Operand("1"), Operand("3")));
  EXPECT_EQ(Number::Parse("1" + std::string(30000, '0') + "e-30000")->ToString(), "1");
  // Parsed text gets 512 bits however few digits it has.
  EXPECT_EQ(Number::Parse("0.1")->precision(), 512u);
  EXPECT_EQ(Number::Parse("-0")->ToString(), "0");  // zero has no sign
}

TEST(CtyNumberTest, ConversionsToMachineNumbers) {
  EXPECT_EQ(Operand("0.1").ToDouble(), 0.1);
  EXPECT_EQ(Operand("1e400").ToDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Operand("-1e400").ToDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(Operand("1e-400").ToDouble(), 0.0);
  EXPECT_EQ(Operand("4.9406564584124654e-324").ToDouble(), 4.9406564584124654e-324);  // subnormal
  EXPECT_EQ(Operand("9007199254740993").ToDouble(), 9007199254740992.0);               // ties to even

  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"4.9", 4},   {"-4.9", -4},  {"1e30", std::numeric_limits<std::int64_t>::max()},
      {"-1e30", std::numeric_limits<std::int64_t>::min()},
      {"Inf", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775807.5", std::numeric_limits<std::int64_t>::max()},
      {"0.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Operand(c.in).TruncateToInt64(), c.want) << c.in;
  EXPECT_EQ(Operand("12").AsInt64(), 12);
  EXPECT_FALSE(Operand("12.5").AsInt64().has_value());
  EXPECT_FALSE(Operand("9223372036854775808").AsInt64().has_value());
  EXPECT_TRUE(Operand("9223372036854775808").IsInteger());
  EXPECT_FALSE(Operand("Inf").IsInteger());
}

// == compares the numbers as decimals at their own precision, so values that differ in binary can
// be equal and values equal in binary can differ. The exact expansion of the double nearest one
// third differs from that double, which prints short. Compare orders numbers by their exact binary
// value.
TEST(CtyNumberTest, EqualityComparesDecimalsOrderIsExact) {
  // The 512-bit 0.4 and the double 0.4 differ in binary but are the same
  // decimal; the exact order still sees the double as larger.
  EXPECT_TRUE(Operand("0.4") == Operand("d:0.4"));
  EXPECT_LT(Number::Compare(Operand("0.4"), Operand("d:0.4")), 0);
  EXPECT_FALSE(Operand("0.333333333333333314829616256247390992939472198486328125") == Operand("d:0.3333333333333333"));
  EXPECT_FALSE(Operand("12345678901234567891") == Operand("d:12345678901234567891"));
  EXPECT_TRUE(Operand("3") == Operand("i:3"));
  EXPECT_TRUE(Operand("Inf") == Number::Infinity(false));
  EXPECT_FALSE(Operand("Inf") == Number::Infinity(true));
  EXPECT_LT(Number::Compare(Operand("-Inf"), Operand("-1e400")), 0);
  EXPECT_GT(Number::Compare(Operand("1e-400"), Operand("0")), 0);
}

// Floor rounds toward minus infinity and Ceil toward plus infinity, so -0.1 floors to -1 and ceils
// to 0, and infinities stay as they are. Negating the int64 minimum gives 2^63 without overflow.
TEST(CtyNumberTest, FloorCeilAbsNegate) {
  struct Case {
    std::string in, floor, ceil;
  } cases[] = {
      {"2.5", "2", "3"},       {"-2.5", "-3", "-2"}, {"7", "7", "7"},
      {"1e30", "1000000000000000000000000000000", "1000000000000000000000000000000"},
      {"-0.1", "-1", "0"},     {"Inf", "+Inf", "+Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Operand(c.in).Floor().ToString(), c.floor) << c.in;
    EXPECT_EQ(Operand(c.in).Ceil().ToString(), c.ceil) << c.in;
  }
  EXPECT_EQ(Operand("i:-9223372036854775808").Negate().ToString(), "9223372036854775808");
  EXPECT_EQ(Operand("-1.5").Abs().ToString(), "1.5");
  EXPECT_EQ(Number::Infinity(true).Abs().ToString(), "+Inf");
}

}  // namespace
}  // namespace quodra::platform::cty
