/*
 * Checks the JSON codec for cty values in both directions. MarshalJSON writes a value, either in
 * its own type or, given Type::Dynamic(), wrapped together with its type. ValueFromJSON and
 * ImpliedTypeOfJSON read untyped JSON, and UnmarshalJSON reads JSON into a given type. Inputs come
 * from the literal helpers Lit and Ty, and results are compared either as exact text or with
 * RawEquals. The round-trip test ties the pieces together, with MarshalTypeJSON and
 * UnmarshalTypeJSON expected to invert each other.
 */
#include "platform/cty/json.h"

#include <string>

#include <gtest/gtest.h>

namespace quodra::platform::cty {
namespace testing {
Value Lit(std::string_view s);  // defined in cty_convert_test.cpp
// Ty turns type notation such as "list(string)" or "object({a = string})" into a Type, as Lit does
// for values.
Type Ty(std::string_view s);
}  // namespace testing

namespace {

using testing::Lit;
using testing::Ty;

TEST(CtyJsonTest, WritesCompactJSONWithSortedKeys) {
  struct Case {
    const char* value;
    const char* json;
  } cases[] = {
      {R"({b = 1, a = [true, null], c = {}})", R"({"a":[true,null],"b":1,"c":{}})"},
      {R"(set("b", "a"))", R"(["a","b"])"},
      {R"(map(z = 1, y = 2))", R"({"y":2,"z":1})"},
      {"null", "null"},
      {"list(null)", "[null]"},
      {"0.000001", "0.000001"},
      {"1e-7", "0.0000001"},
      {"-1.5e30", "-1500000000000000000000000000000"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"("<a>&")", R"("\u003ca\u003e\u0026")"},
  };
  for (const auto& c : cases) {
    auto j = MarshalJSON(Lit(c.value));
    // ASSERT rather than EXPECT, because the next line dereferences the result and a failed result
    // has no value to read.
    ASSERT_TRUE(j.ok()) << c.value << ": " << j.error().message();
    EXPECT_EQ(*j, c.json) << c.value;
  }
  // Characters the literal notation cannot write: controls, separators,
  // DEL, and invalid UTF-8 (replaced).
  auto j = MarshalJSON(Value::StringVal("\t\n\r\x01\x08\x0c\x7f\xE2\x80\xA8\xE2\x80\xA9\xFF\"\\/é"));
  EXPECT_EQ(*j, "\"\\t\\n\\r\\u0001\\u0008\\u000c\x7f\\u2028\\u2029\\ufffd\\\"\\\\/é\"");
}

// An unknown anywhere stops marshalling, even one nested inside a tuple. Infinity has no JSON
// form. A value that cannot be converted to the requested type fails with the conversion's
// message.
TEST(CtyJsonTest, WriteFailures) {
  EXPECT_EQ(MarshalJSON(Lit("unknown(string)")).error().message(), "value is not known");
  EXPECT_EQ(MarshalJSON(Lit(R"(["a", unknown(string)])")).error().message(), "value is not known");
  EXPECT_EQ(MarshalJSON(Value::NumberVal(Number::Infinity(false))).error().message(),
            "cannot serialize infinity as JSON");
  EXPECT_EQ(MarshalJSON(Lit(R"({a = [1, 2]})"), Ty("string")).error().message(), "string required");
}

// Reading without a type, JSON objects become objects with sorted attributes and arrays become
// tuples, so each text's implied type must match the expected literal's type. Numbers keep full
// precision, as with 30 digits or 1e400. Strings are normalised to NFC, and surrogate pairs are
// joined.
TEST(CtyJsonTest, ReadsValuesWithImpliedTypes) {
  struct Case {
    const char* json;
    const char* value;
  } cases[] = {
      {R"({"b":1,"a":[1,"x",null,true,{}]})", R"({a = [1, "x", null, true, {}], b = 1})"},
      {R"({"a":1,"a":2})", "{a = 2}"},  // the later member counts
      {"  [] ", "[]"},
      {"0.1", "0.1"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e400", "1e400"},
      {R"("\u00e9\u0065\u0301")", "\"\xC3\xA9\xC3\xA9\""},  // both forms become NFC
      {R"("\/\b\f\ud83d\ude00")", "\"/\b\f\xF0\x9F\x98\x80\""},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},  // lone surrogate
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto v = ValueFromJSON(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().message();
    Value want = Lit(c.value);
    // RawEquals compares type and value exactly, so a list where a tuple is expected fails here.
    EXPECT_TRUE(v->RawEquals(want)) << c.json << ": " << v->GoString();
    auto t = ImpliedTypeOfJSON(c.json);
    ASSERT_TRUE(t.ok());
    // The GoString forms of the types are compared so that a mismatch prints readable types.
    EXPECT_EQ(t->GoString(), want.type().GoString());
  }
}

// Messages are checked word for word. Input that ends before a value or inside a container reports
// "EOF", while input cut inside a literal or string reports "unexpected EOF". "01" reads as a
// complete 0 followed by extra data.
TEST(CtyJsonTest, SyntaxErrorsReadLikeGo) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"", "EOF"},
      {"{", "EOF"},
      {"[1,", "EOF"},
      {"nul", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "extraneous data after JSON object"},
      {"01", "extraneous data after JSON object"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1'"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = ValueFromJSON(c.json);
    ASSERT_FALSE(v.ok()) << c.json;
    EXPECT_EQ(v.error().message(), c.error) << c.json;
  }
  // Two thousand nested arrays must be rejected with a depth error rather than nesting without
  // bound.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_EQ(ValueFromJSON(deep).error().message(), "exceeded max depth");
}

// Reading into a type converts scalars both ways (1 to "1", "12" to 12) and merges duplicate set
// elements. Missing object attributes are filled with typed nulls, and extra ones are rejected.
// For type any the JSON must be an object holding exactly "value" and "type", in either order, so
// a bare 5 fails.
TEST(CtyJsonTest, ReadsToAGivenType) {
  struct Case {
    const char* json;
    const char* type;
    const char* want;   // literal, or empty on failure
    const char* error;
  } cases[] = {
      {"1", "string", R"("1")", ""},
      {"true", "string", R"("true")", ""},
      {R"("12")", "number", "12", ""},
      {R"("true")", "bool", "true", ""},
      {R"([1, "a"])", "list(string)", R"(list("1", "a"))", ""},
      {"[1, 1]", "set(number)", "set(1)", ""},
      {"[]", "list(number)", "emptylist(number)", ""},
      {R"({"a": 1})", "map(string)", R"(map(a = "1"))", ""},
      {R"({"a": 1})", "object({a = string, b = number})", R"({a = "1", b = null(number)})", ""},
      {"null", "list(string)", "null(list(string))", ""},
      {"[null]", "list(string)", "list(null(string))", ""},
      {R"({"value": [1], "type": ["list", "string"]})", "any", R"(list("1"))", ""},
      {R"({"type": "number", "value": 5})", "any", "5", ""},
      {R"("x")", "number", "", "a number is required"},
      {"1", "bool", "", "bool is required"},
      {"true", "number", "", "number is required"},
      {"[1]", "string", "", "string is required"},
      {R"("x")", "list(string)", "", "missing expected ["},
      {"[1]", "map(string)", "", "missing expected {"},
      {R"({"a": 1, "c": 2})", "object({a = string})", "", R"(unsupported attribute "c")"},
      {"[1, 2, 3]", "tuple([string, string])", "", "too many tuple elements (need 2)"},
      {"[1]", "tuple([string, string])", "", "not enough tuple elements (need 2)"},
      {"5", "any", "", "missing expected {"},
      {R"({"value": 5})", "any", "", "missing type in dynamically-typed value"},
      {R"({"value": 5, "type": "number", "x": 1})", "any", "", R"(invalid key "x" in dynamically-typed value)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " as " + c.type);
    auto v = UnmarshalJSON(c.json, Ty(c.type));
    // An empty want marks a case that must fail; only its error text is compared.
    if (*c.want == '\0') {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_TRUE(v->RawEquals(Lit(c.want))) << v->GoString();
  }
}

// Each value must survive three round trips: plain JSON read back with the value's own type, the
// dynamic wrapper read back with no type given, and its type alone. The final checks pin the wire
// forms. The wrapper puts "value" before "type". Types are arrays such as ["list","number"], with
// object attribute names sorted and any written as "dynamic".
TEST(CtyJsonTest, RoundTrips) {
  const char* values[] = {
      R"({name = "n", tags = map(a = "x", b = "y"), ports = list(80, 443), flags = set(true, false),
          nested = [{deep = list(list(1.5, 2), list(3))}, null(string), "é"], nothing = null(number)})",
      R"(list({a = 1, b = "x"}, {a = 2, b = "y"}))",
      "123456789012345678901234567890.123456789",
      "emptymap(list(string))",
      R"(map(k = set("z", "a")))",
  };
  for (const char* text : values) {
    Value v = Lit(text);
    // With the value's own type.
    auto j = MarshalJSON(v);
    ASSERT_TRUE(j.ok()) << j.error().message();
    // Plain JSON does not record whether an array was a list, set or tuple, so reading back needs
    // the value's type.
    auto back = UnmarshalJSON(*j, v.type());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(back->RawEquals(v)) << *j;
    // With the type carried in the text.
    auto wrapped = MarshalJSON(v, Type::Dynamic());
    ASSERT_TRUE(wrapped.ok());
    auto typed = UnmarshalJSON(*wrapped, Type::Dynamic());
    ASSERT_TRUE(typed.ok()) << typed.error().message();
    EXPECT_TRUE(typed->RawEquals(v)) << *wrapped;
    // Types alone.
    auto t = UnmarshalTypeJSON(MarshalTypeJSON(v.type()));
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(*t == v.type());
  }
  EXPECT_EQ(*MarshalJSON(Lit("list(1)"), Type::Dynamic()), R"({"value":[1],"type":["list","number"]})");
  EXPECT_EQ(MarshalTypeJSON(Ty("object({b = tuple([string, any]), a = set(bool)})")),
            R"(["object",{"a":["set","bool"],"b":["tuple",["string","dynamic"]]}])");
}

}  // namespace
}  // namespace quodra::platform::cty
