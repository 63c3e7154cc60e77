#include "platform/cty/value.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cty/text.h"

namespace quodra::platform::cty {
namespace testing {
Value Lit(std::string_view s);  // defined in cty_convert_test.cpp
Type Ty(std::string_view s);
}  // namespace testing

namespace {

using testing::Lit;
using testing::Ty;

TEST(CtyValueTest, StringsAreNFCAndInvalidBytesAreKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"e\xCC\x81", "\xC3\xA9"},                            // e + combining acute -> é
      {"q\xCC\x81", "q\xCC\x81"},                           // no precomposed form: stays two code points
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},         // Hangul jamo compose
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},                     // the ligature ﬁ is NFC already (NFKC would split it)
      {"\xFF" "e\xCC\x81", "\xFF\xC3\xA9"},                 // invalid byte, then a run that is normalised
      {"e\xCC\x81\xFE" "A\xCC\x8A", "\xC3\xA9\xFE\xC3\x85"},  // runs on both sides of an invalid byte
      {"e\xFF\xCC\x81", "e\xFF\xCC\x81"},                   // a mark cut off by an invalid byte stays apart
      {"\xED\xA0\x80", "\xED\xA0\x80"},                     // encoded surrogate
      {"\xC0\xAF", "\xC0\xAF"},                             // overlong form
      {"\xE2\x82", "\xE2\x82"},                             // truncated sequence
      {std::string("a\0b", 3), std::string("a\0b", 3)},     // NUL is just a byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNFC(c.in), c.want) << c.in;
    EXPECT_EQ(Value::StringVal(c.in).AsString(), c.want) << c.in;
  }
}

TEST(CtyValueTest, SetsMergeAndOrderTheirElements) {
  struct Case {
    const char* set;
    const char* elements;  // the expected elements in order, as a tuple
  } cases[] = {
      {R"(set("b", "a", "b"))", R"(["a", "b"])"},
      {R"(set("a", "B", "é", "Z"))", R"(["B", "Z", "a", "é"])"},  // bytewise
      {"set(10, 2, -1, 2.0)", "[-1, 2, 10]"},
      {"set(true, false, true)", "[false, true]"},
      {R"(set(unknown(string), null(string), "a", "b", null(string), unknown(string)))",
       R"(["a", "b", unknown(string), unknown(string), null(string)])"},
      {"set(list(2), list(1, 5), list(1))", "[list(1), list(1, 5), list(2)]"},
      {"set({a = 1}, {a = 1})", "[{a = 1}]"},
  };
  for (const auto& c : cases) {
    Value set = Lit(c.set);
    Value want = Lit(c.elements);
    ASSERT_EQ(set.LengthInt(), want.LengthInt()) << c.set;
    for (std::size_t i = 0; i < want.LengthInt(); ++i) {
      EXPECT_TRUE(set.AsElements()[i].RawEquals(want.AsElements()[i])) << c.set << " element " << i;
    }
  }
  // A set holding unknowns is known but not wholly known; its length is unknown.
  Value partial = Lit(R"(set("a", unknown(string)))");
  EXPECT_TRUE(partial.IsKnown());
  EXPECT_FALSE(partial.IsWhollyKnown());
  EXPECT_FALSE(partial.Length().IsKnown());
  EXPECT_TRUE(Lit(R"(set("a", "b"))").Length().RawEquals(Value::IntVal(2)));
}

// Sets of texts and object attributes order by the texts' bytes however
// the texts begin, end or repeat: sharing long prefixes, longer than a
// sort key holds, with NUL bytes, and repeated (the set keeps one, the
// object the last value given).
TEST(CtyValueTest, TextsOrderByTheirBytes) {
  std::vector<std::string> texts = {"item-1", "item-10", "item-1", "", std::string("ab\0", 3), "ab",
                                    std::string("ab\0\0", 4), "0123456789abcdef", "0123456789abcdefX",
                                    "0123456789abcdef0", "0123456789abcdeg", "\xff", "0123456789abcdefX"};
  for (int i = 0; i < 300; ++i) texts.push_back("item-" + std::to_string((i * 7919) % 257));
  for (int i = 0; i < 50; ++i) texts.push_back(std::string(20, 'p') + std::to_string(i % 13));
  // Bytes from a small alphabet with NUL and 0xff at every place of the
  // sixteen-byte prefix, some texts repeating.
  std::uint32_t seed = 7;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int j = 0; j < i % 19; ++j) {
      seed = seed * 1103515245u + 12345u;
      text += "\0a\x7f\x80\xff"[(seed >> 16) % 5];
    }
    texts.push_back(text);
  }

  std::vector<std::string> want = texts;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  Value::Elements elements;
  Value::Entries entries;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    elements.push_back(Value::StringVal(texts[i]));
    entries.emplace_back(texts[i], Value::IntVal(static_cast<std::int64_t>(i)));
  }
  Value set = Value::SetVal(elements).value();
  Value object = Value::ObjectVal(entries);
  ASSERT_EQ(set.LengthInt(), want.size());
  ASSERT_EQ(object.AsEntries().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(set.AsElements()[i].AsString(), want[i]) << i;
    EXPECT_EQ(object.AsEntries()[i].first, want[i]) << i;
    EXPECT_EQ(object.type().Attributes()[i].name, want[i]) << i;
    const auto last = std::find(texts.rbegin(), texts.rend(), want[i]);
    EXPECT_TRUE(object.AsEntries()[i].second.RawEquals(
        Value::IntVal(static_cast<std::int64_t>(texts.rend() - last - 1))))
        << want[i];
  }
}

TEST(CtyValueTest, EqualsTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;  // "true", "false" or "unknown"
  } cases[] = {
      {"[1, 2]", "[1, 2]", "true"},
      {R"([1, unknown(string)])", R"([1, "a"])", "unknown"},
      {R"([1, unknown(string)])", R"([2, "a"])", "false"},   // the first unequal pair decides
      {R"([unknown(string), 1])", R"(["a", 2])", "unknown"},  // the first unknown pair decides
      {"[1, 2]", "list(1, 2)", "false"},                      // tuple and list types differ
      {"1", R"("1")", "false"},
      {"1", "1.0", "true"},
      {"null", "null", "true"},
      {"null(string)", "null", "true"},
      {"null(string)", R"("")", "false"},
      {"unknown(string)", "null", "unknown"},
      {"unknown(string)", "unknown(string)", "unknown"},
      {"unknown(string)", "1", "false"},  // a settled type that differs
      {"dyn", "1", "unknown"},
      {R"({a = 1, b = unknown(string)})", R"({a = 2, b = "x"})", "false"},
      {R"({a = 1, b = unknown(string)})", R"({a = 1, c = "x"})", "false"},
      {R"(set("a", "b"))", R"(set("b", "a"))", "true"},
      {R"(set("a", unknown(string)))", R"(set("b", "c"))", "unknown"},
      {"emptylist(string)", "[]", "false"},
      {"emptylist(string)", "emptylist(string)", "true"},
      {"[null]", "[null(string)]", "false"},
      {"map(a = 1)", "map(a = 1)", "true"},
      {"map(a = 1)", "map(b = 1)", "false"},
  };
  for (const auto& c : cases) {
    Value eq = Lit(c.a).Equals(Lit(c.b));
    std::string got = !eq.IsKnown() ? "unknown" : (eq.AsBool() ? "true" : "false");
    EXPECT_EQ(got, c.want) << c.a << " == " << c.b;
    Value back = Lit(c.b).Equals(Lit(c.a));
    EXPECT_EQ(!back.IsKnown() ? "unknown" : (back.AsBool() ? "true" : "false"), got) << c.b << " == " << c.a;
  }
}

TEST(CtyValueTest, CollectionsNeedOneElementType) {
  auto list = Value::ListVal({Value::StringVal("a"), Value::IntVal(1)});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "inconsistent list element types (cty.String then cty.Number)");
  EXPECT_FALSE(Value::SetVal({}).ok());
  EXPECT_FALSE(Value::MapVal({{"a", Value::True()}, {"b", Value::StringVal("x")}}).ok());

  // Later entries win in maps and objects; entries come out sorted.
  Value m = *Value::MapVal({{"b", Value::IntVal(1)}, {"a", Value::IntVal(2)}, {"b", Value::IntVal(3)}});
  ASSERT_EQ(m.LengthInt(), 2u);
  EXPECT_EQ(m.AsEntries()[0].first, "a");
  EXPECT_TRUE(m.Find("b")->RawEquals(Value::IntVal(3)));
  EXPECT_EQ(m.Find("c"), nullptr);
  Value o = Value::ObjectVal({{"x", Value::True()}, {"x", Value::StringVal("s")}});
  EXPECT_EQ(o.type().GoString(), "cty.Object(map[string]cty.Type{\"x\":cty.String})");
}

TEST(CtyValueTest, TypeNames) {
  struct Case {
    const char* type;
    const char* friendly;
    const char* constraint;
  } cases[] = {
      {"string", "string", "string"},
      {"any", "dynamic", "any type"},
      {"list(any)", "list of dynamic", "list of any single type"},
      {"map(list(any))", "map of list of dynamic", "map of list of any single type"},
      {"set(bool)", "set of bool", "set of bool"},
      {"object({a = any})", "object", "object"},
      {"tuple([any])", "tuple", "tuple"},
      {"list(object({a = string}))", "list of object", "list of object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ty(c.type).FriendlyName(), c.friendly);
    EXPECT_EQ(Ty(c.type).FriendlyNameForConstraint(), c.constraint);
  }
  EXPECT_EQ(Ty("object({b = number, a = list(string)})").GoString(),
            R"(cty.Object(map[string]cty.Type{"a":cty.List(cty.String), "b":cty.Number}))");
  EXPECT_EQ(Ty("tuple([])").GoString(), "cty.EmptyTuple");
  EXPECT_TRUE(Ty("object({a = string, b = number})") == Ty("object({b = number, a = string})"));
  EXPECT_FALSE(Ty("list(string)") == Ty("set(string)"));
}

TEST(CtyValueTest, GoStrings) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {R"("a\"b")", R"(cty.StringVal("a\"b"))"},
      {"2", "cty.NumberIntVal(2)"},
      {"1.5", "cty.NumberFloatVal(1.5)"},
      {"0.1", R"(cty.MustParseNumberVal("0.1"))"},
      {"null(string)", "cty.NullVal(cty.String)"},
      {"dyn", "cty.DynamicVal"},
      {"unknown(list(number))", "cty.UnknownVal(cty.List(cty.Number))"},
      {R"({b = true, a = list("x")})",
       R"(cty.ObjectVal(map[string]cty.Value{"a":cty.ListVal([]cty.Value{cty.StringVal("x")}), "b":cty.True}))"},
      {"emptyset(string)", "cty.SetValEmpty(cty.String)"},
      {"[]", "cty.EmptyTupleVal"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lit(c.value).GoString(), c.text);
}

}  // namespace
}  // namespace quodra::platform::cty
