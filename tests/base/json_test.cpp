/*
 * Checks WriteJSON's exact text for nlohmann::json documents and base::Value trees, JsonWriter's
 * building of text from parts, and ParseJSON's conversion back into Value. The string cases cover
 * escaping and the replacement of invalid bytes. The number cases cover the notation chosen for
 * each value. The key-order cases show which inputs keep insertion order and which come out
 * sorted. The indentation cases cover the pretty layout, and the parse cases check both the
 * converted Value and the error text.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

// Each input goes through nlohmann::json, so only the writer's escaping is tested. Raw literals
// are used where the output must hold literal backslashes, and plain literals where the writer
// passes UTF-8 or byte 0x7f through unchanged.
TEST(JSONTest, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"h\u00e9 \U0001F600", "\"h\u00e9 \U0001F600\""},
      // Each invalid byte becomes U+FFFD.
      {"a\xff" "b", "\"a\ufffd" "b\""},
      {"\xc3", "\"\ufffd\""},
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},
  };
  for (const auto& c : cases) {
    // nlohmann::json stores the string's bytes as given, invalid ones included, so the U+FFFD
    // replacements in the last three cases come from WriteJSON.
    EXPECT_EQ(WriteJSON(nlohmann::json(c.in)), c.want);
  }
}

// The writer reads strings in words of up to 16 bytes: a character that
// needs an escape is found whatever its place in strings of every length
// around those sizes, and the plain bytes around it are kept.
TEST(JSONTest, EscapesFoundAtEveryPlace) {
  const struct {
    std::string in;
    std::string want;
  } specials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"<", R"(\u003c)"}, {">", R"(\u003e)"}, {"&", R"(\u0026)"},
      {"\n", R"(\n)"}, {std::string(1, '\0'), R"(\u0000)"}, {"\x1f", R"(\u001f)"},
      {"\xff", "\ufffd"}, {"\u00e9", "\u00e9"}, {"\u2028", R"(\u2028)"},
  };
  // Lengths 1 to 40 cover strings shorter than one 16-byte word, exactly one or two words, and
  // words plus a tail. For example, length 17 with at 16 puts the special as the only byte after
  // the first full word.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& c : specials) {
        // The special takes one slot of length, so a multi-byte special such as the two-byte
        // accented letter makes the input one byte longer than length.
        const std::string before(at, 'a'), after(length - at - 1, 'b');
        const std::string want = "\"" + before + c.want + after + "\"";
        // ASSERT stops at the first wrong placement, so one fault does not report thousands of
        // failures; the message names the length and position.
        ASSERT_EQ(WriteJSON(Value(before + c.in + after)), want) << "length " << length << " at " << at;
      }
    }
    const std::string plain(length, 'x');
    // A run with nothing to escape, used as both key and value, must be copied whole at every
    // length, keys included.
    ASSERT_EQ(WriteJSON(Value(Value::Map{{plain, Value(plain)}})), "{\"" + plain + "\":\"" + plain + "\"}");
  }
}

TEST(JSONTest, Numbers) {
  const struct {
    nlohmann::json in;
    std::string want;
  } cases[] = {
      {nlohmann::json(100.0), "100"},
      {nlohmann::json(1.5), "1.5"},
      {nlohmann::json(1e21), "1e+21"},
      {nlohmann::json(1e20), "100000000000000000000"},
      {nlohmann::json(1e-7), "1e-7"},
      {nlohmann::json(1e-6), "0.000001"},
      {nlohmann::json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {nlohmann::json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  // Whole doubles lose their fraction (100.0 gives 100). The switch to exponent form lies between
  // 1e20 and 1e21 and between 1e-6 and 1e-7, and the exponent has no padding zero. The int64
  // minimum is spelled -9223372036854775807 - 1 because 9223372036854775808 does not fit in a
  // signed literal.
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.in), c.want);
}

TEST(JSONTest, KeyOrder) {
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  // ordered_json keeps insertion order, so zeta stays before alpha.
  EXPECT_EQ(WriteJSON(record), R"({"zeta":1,"alpha":2})");

  nlohmann::json map;
  map["zeta"] = 1;
  map["alpha"] = 2;
  map["Beta"] = 3;
  // nlohmann::json keeps keys sorted by byte value, so the capital "Beta" comes before "alpha".
  EXPECT_EQ(WriteJSON(map), R"({"Beta":3,"alpha":2,"zeta":1})");

  Value v(Value::Map{{"b", Value(1)}, {"a", Value(Value::List{Value(true), Value()})}});
  // Value::Map members come out sorted too (b was given first), and a default Value is written as
  // null.
  EXPECT_EQ(WriteJSON(v), R"({"a":[true,null],"b":1})");
}

TEST(JSONTest, Indentation) {
  auto doc = nlohmann::ordered_json::parse(
      R"({"a":1,"b":[1,{"c":null}],"e":{},"l":[],"s":"x"})");
  // Indent 2 puts each member and item on its own line, two spaces deeper per level, with ": "
  // after keys; empty containers stay on one line.
  EXPECT_EQ(WriteJSON(doc, 2), R"({
  "a": 1,
  "b": [
    1,
    {
      "c": null
    }
  ],
  "e": {},
  "l": [],
  "s": "x"
})");
  // Indent 0 keeps the newlines and the space after the colon but indents nothing.
  EXPECT_EQ(WriteJSON(doc, 0), "{\n\"a\": 1,\n\"b\": [\n1,\n{\n\"c\": null\n}\n],\n\"e\": {},\n"
                               "\"l\": [],\n\"s\": \"x\"\n}");
  EXPECT_EQ(WriteJSON(nlohmann::json::object(), 2), "{}");
  EXPECT_EQ(WriteJSON(nlohmann::json::array(), 2), "[]");
  // Scalars and empty containers at top level get no newline, whatever the indent.
  EXPECT_EQ(WriteJSON(nlohmann::json(), 2), "null");
}

// Parts written apart and joined in order give the text of writing it all
// in turn: inside an array and inside an object, at the first item and
// after one, compact and indented.
TEST(JSONTest, WriterPartsJoinIntoTheWholeText) {
  const Value items = Value::List{Value::Map{{"a", 1}}, "b", Value::List{}, Value::List{2, 3}};
  // -1 is the compact layout and 2 the indented one; both must join to the same text.
  for (int indent : {-1, 2}) {
    SCOPED_TRACE(indent);
    JsonWriter whole(indent);
    whole.BeginObject();
    whole.Key("list");
    whole.BeginArray();
    for (const auto& item : items.as_list()) whole.Write(item);
    whole.EndArray();
    whole.Key("last");
    whole.Bool(true);
    whole.EndObject();

    JsonWriter joined(indent);
    joined.BeginObject();
    // The object's first member in a part of its own.
    JsonWriter key = joined.Part(false);
    key.Key("list");
    joined.Append(std::move(key));
    joined.BeginArray();
    JsonWriter first = joined.Part(false);
    first.Write(items.as_list()[0]);
    // rest is made before first is appended, yet it follows an item in the result: parts land in
    // the order of Append, not of creation.
    JsonWriter rest = joined.Part(true);
    for (std::size_t i = 1; i < items.as_list().size(); ++i) rest.Write(items.as_list()[i]);
    joined.Append(std::move(first));
    joined.Append(std::move(rest));
    joined.EndArray();
    // Second member of the object, after "list", hence true.
    JsonWriter last = joined.Part(true);
    last.Key("last");
    last.Bool(true);
    joined.Append(std::move(last));
    joined.EndObject();
    EXPECT_EQ(joined.text(), whole.text());
  }
}

TEST(JSONTest, ValueConversions) {
  Value v(Value::Map{{"bytes", Value(Value::Bytes{'h', 'i', '!', 0xff})},
                     {"big", Value(std::uint64_t{18446744073709551615u})},
                     {"neg", Value(-3)},
                     {"pi", Value(3.25)}});
  // Bytes are written as base64 ("aGkh/w==" for h, i, ! and 0xff), the uint64 maximum keeps all
  // its digits, and keys come out sorted.
  EXPECT_EQ(WriteJSON(v), R"({"big":18446744073709551615,"bytes":"aGkh/w==","neg":-3,"pi":3.25})");

  auto parsed = ParseJSON(R"({"n":1,"u":18446744073709551615,"d":2.5,"l":[null,"x"],"o":{}})");
  // The error message is streamed so a failed parse shows why.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Integers that fit are signed, whatever the parser chose.
  EXPECT_EQ(*parsed, Value(Value::Map{{"n", Value(1)},
                                      {"u", Value(std::uint64_t{18446744073709551615u})},
                                      {"d", Value(2.5)},
                                      {"l", Value(Value::List{Value(), Value("x")})},
                                      {"o", Value(Value::Map{})}}));
}

TEST(JSONTest, ParseErrorNamesPosition) {
  // "tru" is not a literal; the message must give a line and column.
  auto parsed = ParseJSON("{\"a\": tru}");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message().find("line 1, column"), std::string::npos)
      << parsed.error().message();
  EXPECT_FALSE(ParseJSON("").ok());
  // Both empty input and text after a complete value are errors.
  EXPECT_FALSE(ParseJSON("[1] x").ok());
}

}  // namespace
}  // namespace quodra::base
