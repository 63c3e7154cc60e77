// Type conversion, math and encoding functions of the expression table.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "hcl/functions/conversion.h"
#include "hcl/functions_cases.h"

namespace quodra::hcl::functions {
namespace {

using namespace table_test;
using platform::cty::Number;

const Value kNull;  // a bare null literal

// Builds a number from a double, for expected results that come from floating-point math rather
// than decimal text.
Value D(double d) { return Value::NumberVal(Number::FromDouble(d)); }

TEST(ConversionFunctionsTest, ToString) {
  // 1e20 keeps all its digits, while 1234567.5 and 0.00001 switch to exponent form. Lists and
  // objects become JSON with keys sorted and < escaped. Tuples, sets and a list holding infinity
  // are refused.
  RunCases({
      {"tostring", {N("42")}, Want(S("42"))},
      {"tostring", {N("-7")}, Want(S("-7"))},
      {"tostring", {N("1e20")}, Want(S("100000000000000000000"))},
      {"tostring", {N("0.1")}, Want(S("0.1"))},
      {"tostring", {N("1234567.5")}, Want(S("1.2345675e+06"))},
      {"tostring", {N("0.00001")}, Want(S("1e-05"))},
      {"tostring", {N("0.0001")}, Want(S("0.0001"))},
      {"tostring", {Value::True()}, Want(S("true"))},
      {"tostring", {S("x")}, Want(S("x"))},
      {"tostring", {L({S("a"), S("b")})}, Want(S(R"(["a","b"])"))},
      {"tostring", {O({{"b", N("1")}, {"a", S("<")}})}, Want(S(R"({"a":"\u003c","b":1})"))},
      {"tostring", {L({Value::Unknown(Type::String())})}, Want(Value::Unknown(Type::String()))},
      {"tostring", {T({S("a"), S("b")})}, Failed("tostring", "cannot convert tuple to string")},
      {"tostring", {SetOf({S("a")})}, Failed("tostring", "cannot convert set of string to string")},
      {"tostring", {L({Value::NumberVal(Number::Infinity(false))})},
       Failed("tostring", "cannot convert list of number to string")},
      {"tostring", {kNull}, Invalid("value", "argument must not be null")},
  });
}

TEST(ConversionFunctionsTest, ToNumber) {
  // Surrounding white space, a plus sign, hex with a p exponent and single underscores are
  // accepted; hex without p, doubled underscores and nan fail. Underflow to 1e-400 gives 0 but
  // overflow to 1e400 fails. The error quotes the trimmed text, so " abc " is reported as "abc".
  RunCases({
      {"tonumber", {S(" 42 ")}, Want(Value::IntVal(42))},
      {"tonumber", {S("+7")}, Want(Value::IntVal(7))},
      {"tonumber", {S("0x1p4")}, Want(D(16))},
      {"tonumber", {S("1_000.5")}, Want(D(1000.5))},
      {"tonumber", {S("1.5e3")}, Want(D(1500))},
      {"tonumber", {S("\u00a02.5\u2003")}, Want(D(2.5))},  // Unicode white space is trimmed
      {"tonumber", {S("-Infinity")}, Want(Value::NumberVal(Number::Infinity(true)))},
      {"tonumber", {S("99999999999999999999")}, Want(D(1e20))},
      {"tonumber", {S("1e-400")}, Want(D(0))},
      {"tonumber", {S("1e400")}, Failed("tonumber", "cannot parse \"1e400\" as number")},
      {"tonumber", {S(" abc ")}, Failed("tonumber", "cannot parse \"abc\" as number")},
      {"tonumber", {S("nan")}, Failed("tonumber", "cannot parse \"nan\" as number")},
      {"tonumber", {S("0x10")}, Failed("tonumber", "cannot parse \"0x10\" as number")},
      {"tonumber", {S("1__0")}, Failed("tonumber", "cannot parse \"1__0\" as number")},
      {"tonumber", {Value::True()}, Want(Value::IntVal(1))},
      {"tonumber", {N("2.5")}, Want(N("2.5"))},
      {"tonumber", {L({S("1")})}, Failed("tonumber", "cannot convert list of string to number")},
  });
}

TEST(ConversionFunctionsTest, ParseNumberTextFollowsGoSyntax) {
  struct Row {
    const char* text;
    std::optional<double> want;
  };
  // A row with no want must be rejected. inf parses to HUGE_VAL. Underscores must sit between
  // digits or right after 0x, so 1e5_0 is accepted but _1, 1_ and 1e_5 fail.
  const Row rows[] = {
      {"1_000", 1000},   {"0x_1p4", 16},   {"0x1.8p1", 3}, {".5", 0.5},      {"5.", 5},
      {"1e5_0", 1e50},   {"inf", HUGE_VAL}, {"_1", {}},     {"1_", {}},       {"1e_5", {}},
      {".", {}},         {"infx", {}},      {"+nan", {}},   {"0x1", {}},      {"1.2.3", {}},
      {"", {}},          {"-", {}},         {"e5", {}},     {"1e", {}},       {"0x.p1", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto n = ParseNumberText(r.text);
    // ASSERT stops before *r.want is read when the parse and the row disagree on success.
    ASSERT_EQ(n.has_value(), r.want.has_value());
    if (n) {
      EXPECT_EQ(n->ToDouble(), *r.want);
    }
  }
}

TEST(ConversionFunctionsTest, ToBool) {
  // Strings are matched against words regardless of case and outer spaces, and the empty string is
  // false. Unlike tonumber, the error quotes the untrimmed text. Numbers are true unless zero,
  // lists and maps are true when they hold elements, and tuples and objects are refused.
  RunCases({
      {"tobool", {S("Yes")}, Want(Value::True())},
      {"tobool", {S(" ON ")}, Want(Value::True())},
      {"tobool", {S("1")}, Want(Value::True())},
      {"tobool", {S("off")}, Want(Value::False())},
      {"tobool", {S("")}, Want(Value::False())},
      {"tobool", {S(" Maybe ")}, Failed("tobool", "cannot parse \" Maybe \" as boolean")},
      {"tobool", {N("0")}, Want(Value::False())},
      {"tobool", {N("-0.5")}, Want(Value::True())},
      {"tobool", {Value::EmptyList(Type::String())}, Want(Value::False())},
      {"tobool", {M({{"a", N("1")}})}, Want(Value::True())},
      {"tobool", {T({S("a")})}, Failed("tobool", "cannot convert tuple to boolean")},
      {"tobool", {O({{"a", N("1")}})}, Failed("tobool", "cannot convert object to boolean")},
  });
}

TEST(ConversionFunctionsTest, ToListToMapToSet) {
  // A set becomes a list in sorted order: numbers by value, so 9 comes before 10. A lone string or
  // map is wrapped as a one-element list. Element types have to agree for tolist, tomap and toset
  // alike.
  RunCases({
      {"tolist", {S("a")}, Want(L({S("a")}))},
      {"tolist", {Value::EmptyTuple()}, Want(Value::EmptyList(Type::Dynamic()))},
      {"tolist", {Value::EmptySet(Type::String())}, Want(Value::EmptyList(Type::Dynamic()))},
      {"tolist", {SetOf({S("b"), S("a")})}, Want(L({S("a"), S("b")}))},
      {"tolist", {SetOf({N("10"), N("9")})}, Want(L({N("9"), N("10")}))},
      {"tolist", {T({N("1"), S("a")})}, Failed("tolist", "all list elements must have the same type, found number and string")},
      {"tolist", {M({{"a", N("1")}})}, Want(L({M({{"a", N("1")}})}))},
      {"tomap", {Value::EmptyObject()}, Want(Value::EmptyMap(Type::Dynamic()))},
      {"tomap", {O({{"a", N("1")}, {"b", N("2")}})}, Want(M({{"a", N("1")}, {"b", N("2")}}))},
      {"tomap", {O({{"a", N("1")}, {"b", S("x")}})}, Failed("tomap", "all map elements must have the same type, found number and string")},
      {"tomap", {S("x")}, Failed("tomap", "cannot convert string to map")},
      {"tomap", {L({S("x")})}, Failed("tomap", "cannot convert list of string to map")},
      {"toset", {T({S("b"), S("a"), S("b")})}, Want(SetOf({S("a"), S("b")}))},
      {"toset", {Value::EmptyList(Type::String())}, Want(Value::EmptySet(Type::Dynamic()))},
      {"toset", {N("1")}, Want(SetOf({N("1")}))},
      {"toset", {T({N("1"), S("a")})}, Failed("toset", "all set elements must have the same type, found number and string")},
  });
}

TEST(ConversionFunctionsTest, TypeAndCan) {
  // type names collections together with their element type, but tuples and objects bare; can
  // gives an unknown bool for an unknown argument.
  RunCases({
      {"type", {T({S("a")})}, Want(S("tuple"))},
      {"type", {SetOf({S("a")})}, Want(S("set of string"))},
      {"type", {M({{"a", Value::True()}})}, Want(S("map of bool"))},
      {"type", {Value::EmptyList(Type::Dynamic())}, Want(S("list of dynamic"))},
      {"type", {O({})}, Want(S("object"))},
      {"can", {N("1")}, Want(Value::True())},
      {"can", {Value::Unknown(Type::String())}, Want(Value::Unknown(Type::Bool()))},
      {"can", {kNull}, Invalid("expression", "argument must not be null")},
  });
}

TEST(MathFunctionsTest, SqrtAndRound) {
  // Halves round away from zero, 2.5 to 3 and -2.5 to -3. A negative precision rounds left of the
  // point, 1234 to 1200. Precision 1.9 truncates to 1, so 1.25 gives 1.3. Precisions of 400 and
  // -400 fail because the result is not a number.
  RunCases({
      {"sqrt", {N("-1")}, Failed("sqrt", "cannot take square root of negative number")},
      {"sqrt", {N("0")}, Want(D(0))},
      {"sqrt", {S("16")}, Want(D(4))},
      {"sqrt", {Value::NumberVal(Number::Infinity(false))}, Want(Value::NumberVal(Number::Infinity(false)))},
      {"round", {N("2.5"), N("0")}, Want(D(3))},
      {"round", {N("-2.5"), N("0")}, Want(D(-3))},
      {"round", {N("1234"), N("-2")}, Want(D(1200))},
      {"round", {N("1.005"), N("2")}, Want(D(1))},
      {"round", {N("1.25"), N("1.9")}, Want(D(1.3))},
      {"round", {N("1"), N("400")}, Failed("round", "cannot round 1 to 400 decimal places: the result is not a number")},
      {"round", {N("1"), N("-400")}, Failed("round", "cannot round 1 to -400 decimal places: the result is not a number")},
  });
  // Called directly, the arity failure shows only its detail, without the summary that the
  // acceptance test adds.
  EXPECT_EQ(CallByName("round", {N("2.5")}),
            "error: Function \"round\" expects 2 argument(s). Missing value for \"precision\".");
}

TEST(EncodingFunctionsTest, Base64) {
  // Encoding writes = padding. Decoding skips CR and LF but not spaces, requires full padding and
  // rejects data after padding. The byte offset in each message is part of the expected text.
  RunCases({
      {"base64encode", {S("abc")}, Want(S("YWJj"))},
      {"base64encode", {S("ab")}, Want(S("YWI="))},
      {"base64encode", {S("é")}, Want(S("w6k="))},
      {"base64decode", {S("YWJj")}, Want(S("abc"))},
      {"base64decode", {S("YWJj\r\nZA==")}, Want(S("abcd"))},
      {"base64decode", {S("YR==")}, Want(S("a"))},  // bits past the last byte are ignored
      {"base64decode", {S("YWJ")}, Failed("base64decode", "invalid base64 string: illegal base64 data at input byte 0")},
      {"base64decode", {S("YW=")}, Failed("base64decode", "invalid base64 string: illegal base64 data at input byte 3")},
      {"base64decode", {S("Y===")}, Failed("base64decode", "invalid base64 string: illegal base64 data at input byte 1")},
      {"base64decode", {S("YQ==YQ==")}, Failed("base64decode", "invalid base64 string: illegal base64 data at input byte 4")},
      {"base64decode", {S("YW Jj")}, Failed("base64decode", "invalid base64 string: illegal base64 data at input byte 2")},
  });
}

TEST(EncodingFunctionsTest, URL) {
  // Encoding keeps letters, digits and -_.~, writes a space as + and other bytes as uppercase %XX
  // escapes. Decoding accepts lowercase hex and fails on a malformed or truncated escape.
  RunCases({
      {"urlencode", {S("a b&c/é")}, Want(S("a+b%26c%2F%C3%A9"))},
      {"urlencode", {S("AZaz09-_.~")}, Want(S("AZaz09-_.~"))},
      {"urldecode", {S("a+b%26c%2F%C3%A9")}, Want(S("a b&c/é"))},
      {"urldecode", {S("%c3%a9")}, Want(S("é"))},
      {"urldecode", {S("%zz")}, Failed("urldecode", "invalid URL-encoded string: invalid URL escape \"%zz\"")},
      {"urldecode", {S("a%2")}, Failed("urldecode", "invalid URL-encoded string: invalid URL escape \"%2\"")},
  });
}

}  // namespace
}  // namespace quodra::hcl::functions
