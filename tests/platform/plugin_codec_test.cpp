/*
 * Checks the plug-in record codec. RecordWriter builds a record of named fields and Finish turns
 * it into bytes; RecordReader::Parse turns those bytes into a reader whose typed getters look
 * fields up by name. Free-form values travel as [kind, value] pairs, so each value keeps its kind
 * even where MessagePack alone would blur it. Kinds the protocol does not carry are refused by the
 * writer before anything is written, and by the reader field by field, which returns an empty
 * value and reports through error(). A record that is malformed as a whole fails Parse itself, and
 * EncodeRequest refuses frames that are too large.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/plugin/codec.h"
#include "platform/plugin/message.h"

namespace quodra::platform::plugin {
namespace {

using base::Value;

// Writes v as field V, parses the bytes and reads V back, flagging each stage that reports an
// error. Reader and writer are given the same allowTopMap, because both refuse a map as the value
// itself unless it is set.
Value RoundTrip(const Value& v, bool allowTopMap = false) {
  RecordWriter w;
  EXPECT_FALSE(w.Any("V", v, allowTopMap)) << "encoding failed";
  auto r = RecordReader::Parse(w.Finish());
  EXPECT_TRUE(r.ok()) << r.error().message();
  Value out = r->Any("V", allowTopMap);
  EXPECT_FALSE(r->error()) << r->error().message();
  return out;
}

TEST(PluginCodecTest, ValuesKeepTheirKinds) {
  struct Case {
    const char* name;
    Value value;
  };
  const Case cases[] = {
      // MessagePack packs 5 as unsigned; the tag keeps it signed.
      {"positive signed", Value(std::int64_t{5})},
      {"negative signed", Value(std::int64_t{-7})},
      {"largest signed", Value(INT64_MAX)},
      {"unsigned", Value(std::uint64_t{5})},
      {"largest unsigned", Value(UINT64_MAX)},
      {"float", Value(2.5)},
      // MessagePack writes whole floats as integers; the tag keeps them floats.
      {"whole float", Value(3.0)},
      {"negative whole float", Value(-4.0)},
      {"float list", Value(Value::List{Value(1.0), Value(2.5)})},
      {"bool", Value(true)},
      {"text", Value("hello")},
      {"empty text", Value("")},
      {"bytes", Value(Value::Bytes{0, 1, 255})},
      {"text list", Value(Value::List{Value("a"), Value("b")})},
      {"signed list", Value(Value::List{Value(std::int64_t{1}), Value(std::int64_t{-1})})},
      {"empty list", Value(Value::List{})},
  };
  // The kind is compared on its own as well as the value, so a signed 5 that came back unsigned
  // fails the case even if the two values compared equal.
  for (const auto& c : cases) {
    Value out = RoundTrip(c.value);
    EXPECT_EQ(out, c.value) << c.name;
    EXPECT_EQ(out.kind(), c.value.kind()) << c.name;
  }
}

// A map travels at the top of a field either through AnyMap or through Any with allowTopMap set,
// and the null entry shows that null values inside such a map survive the trip.
TEST(PluginCodecTest, ConfigurationMapsTravelAtTheTopOnly) {
  Value::Map config{{"database", Value("x.db")}, {"port", Value(std::int64_t{5432})},
                    {"none", Value()}};
  RecordWriter w;
  ASSERT_FALSE(w.AnyMap("Config", config));
  auto r = RecordReader::Parse(w.Finish());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AnyMap("Config"), config);
  EXPECT_EQ(RoundTrip(Value(config), true), Value(config));
}

TEST(PluginCodecTest, KindsThatAreNotCarriedAreRefusedWhenSending) {
  struct Case {
    const char* name;
    Value value;
    bool allowTopMap;
    const char* error;
  };
  const Case cases[] = {
      {"nested map in a value", Value(Value::Map{{"a", Value(1)}}), false,
       "a nested map is not carried by the plug-in protocol"},
      {"map below the top", Value(Value::Map{{"a", Value(Value::Map{})}}), true,
       "value of \"a\": a nested map is not carried by the plug-in protocol"},
      {"mixed list", Value(Value::List{Value("a"), Value(std::int64_t{1})}), false,
       "a list of mixed kinds (string and int64) is not carried by the plug-in protocol"},
      {"list of lists", Value(Value::List{Value(Value::List{})}), false,
       "a list holding a list value is not carried by the plug-in protocol"},
      {"list holding null", Value(Value::List{Value()}), false,
       "a list holding a null value is not carried by the plug-in protocol"},
  };
  for (const auto& c : cases) {
    RecordWriter w;
    // Kept is written before the refused field, which is what lets the reader show that earlier
    // fields survive a refused Any.
    w.Text("Kept", "yes");
    base::Error err = w.Any("V", c.value, c.allowTopMap);
    EXPECT_EQ(err.message(), c.error) << c.name;
    // Nothing of the refused field was written; the record stays usable.
    auto r = RecordReader::Parse(w.Finish());
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->Any("V").is_null()) << c.name;
    EXPECT_EQ(r->Text("Kept"), "yes") << c.name;
  }
  // AnyMap refuses a nested map inside a configuration too, putting the entry's key in front of
  // the message just as Any does for a top-level map.
  RecordWriter w;
  EXPECT_EQ(w.AnyMap("Config", {{"db", Value(Value::Map{})}}).message(),
            "value of \"db\": a nested map is not carried by the plug-in protocol");
}

// Hand-made records, as another sender could write them.
std::string Record(std::string_view field, std::string_view packedValue) {
  std::string out;
  out.push_back(static_cast<char>(0x81));  // map of one entry
  // 0xa0 ORed with the length is a MessagePack fixstr header, which only holds lengths up to 31,
  // so field names given here must be shorter than 32 bytes.
  out.push_back(static_cast<char>(0xa0 | field.size()));
  out.append(field);
  out.append(packedValue);
  return out;
}

TEST(PluginCodecTest, DecodingRefusesWhatIsNotCarried) {
  const std::string one = std::string("\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00", 9);  // 1.0
  struct Case {
    const char* name;
    std::string packed;
    const char* error;
  };
  const Case cases[] = {
      {"complex number", std::string("\x92\x0f\x92", 3) + one + one,
       "field V: a complex number is not carried by the plug-in protocol"},
      {"int8 out of range", std::string("\x92\x03\xcc\xc8", 4), "field V: integer out of range"},
      {"unknown kind", std::string("\x92\x63\xc0", 3), "field V: unknown value kind 99"},
      {"untagged value", std::string("\x05", 1), "field V: expected a [kind, value] pair"},
      {"map below the top", std::string("\x92\x40\x80", 3),
       "field V: a nested map is not carried by the plug-in protocol"},
  };
  // Parse succeeds because the outer map is well formed; the bad value is caught only when V is
  // read, which yields null and keeps an error prefixed with the field name.
  for (const auto& c : cases) {
    auto r = RecordReader::Parse(Record("V", c.packed));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->Any("V").is_null()) << c.name;
    EXPECT_EQ(r->error().message(), c.error) << c.name;
  }
  // Narrow widths arrive as the 64-bit kinds.
  auto r = RecordReader::Parse(Record("V", std::string("\x92\x05\xd2\xff\xff\xff\xfe", 7)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Any("V"), Value(std::int64_t{-2}));
}

TEST(PluginCodecTest, EmptyFieldsAreLeftOutAndArriveEmpty) {
  RecordWriter w;
  // Empty text, false, empty bytes and an empty list are all left out by the writer, so the record
  // is just an empty map. Reading them back gives the same empty values, and a missing nested
  // record is an absent optional that does not set error().
  w.Text("Error", "");
  w.Bool("Validated", false);
  w.Bytes("Input", "");
  w.TextList("Scopes", {});
  EXPECT_EQ(w.Finish(), std::string("\x80", 1));  // an empty map
  auto r = RecordReader::Parse(w.Finish());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text("Error"), "");
  EXPECT_FALSE(r->Bool("Validated"));
  EXPECT_FALSE(r->Record("Auth").has_value());
  EXPECT_FALSE(r->error());
}

TEST(PluginCodecTest, MalformedRecordsAreErrors) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not a map", std::string("\x91\x01", 2)},
      {"truncated", std::string("\x82\xa1V", 3)},
      // Claims 2^32-1 entries in five bytes: refused before anything is reserved.
      {"huge count", std::string("\xdf\xff\xff\xff\xff", 5)},
      {"trailing bytes", std::string("\x80\x80", 2)},
  };
  for (const auto& c : cases) {
    // These faults belong to the record as a whole, so Parse itself fails, unlike a bad field
    // value, which only shows up when that field is read.
    EXPECT_FALSE(RecordReader::Parse(c.bytes).ok()) << c.name;
  }
  // This record is well formed, but its Error field holds an integer, so the text getter returns
  // empty and the mismatch is kept in error().
  auto wrongType = RecordReader::Parse(Record("Error", std::string("\x05", 1)));
  ASSERT_TRUE(wrongType.ok());
  EXPECT_EQ(wrongType->Text("Error"), "");
  EXPECT_EQ(wrongType->error().message(), "field Error: expected a text");
}

TEST(PluginMessageTest, OversizedFramesAreRefusedBeforeSending) {
  std::string big(kMaxFrameSize, 'x');
  // A payload as large as the frame limit leaves no room for the rest of the request, so
  // EncodeRequest returns an error instead of a frame.
  auto frame = EncodeRequest(1, "provider", "Plugin.CallFunction", big);
  ASSERT_FALSE(frame.ok());
  EXPECT_NE(frame.error().message().find("exceeds the maximum"), std::string::npos);
  // Ten MiB of input and its record fit.
  EXPECT_TRUE(EncodeRequest(1, "provider", "Plugin.CallFunction", std::string(10485761, 'x')).ok());
}

}  // namespace
}  // namespace quodra::platform::plugin
