/*
 * Checks the two Base64 forms, padded standard and unpadded URL-safe, by table. It covers fixed
 * encodings of short inputs, round trips of all 256 byte values, and decode results or the exact
 * error text with the offset of the first bad byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quodra::base {
namespace {

using F = Base64Form;

TEST(Base64Test, EncodesEachFormWithItsAlphabetAndPadding) {
  struct Case {
    std::string bytes;
    const char* std;
    const char* rawURL;
  };
  // Inputs of 0 to 4 bytes cover each remainder mod 3. One leftover byte gives two characters plus
  // "==", two give three characters plus "=", and the raw form drops the padding.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, F::kStd), c.std) << c.std;
    EXPECT_EQ(Base64Encode(c.bytes, F::kRawURL), c.rawURL) << c.rawURL;
  }
}

TEST(Base64Test, EveryByteSurvivesARoundTripInBothForms) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Trimming 0 to 4 bytes from 256 gives lengths 256, 255, 254, 253 and 252, whose remainders mod
  // 3 are 1, 0, 2, 1 and 0, so every tail shape is encoded and decoded again.
  for (std::size_t len = 0; len <= 4; ++len) {
    const std::string bytes = all.substr(0, all.size() - len);
    for (F form : {F::kStd, F::kRawURL}) {
      auto back = Base64Decode(Base64Encode(bytes, form), form);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, bytes);
    }
  }
}

TEST(Base64Test, DecodingNamesTheFirstBadByte) {
  struct Case {
    F form;
    const char* text;
    const char* want;  // the bytes, or the error
    bool ok;
  };
  // Line breaks are skipped anywhere, even between two '=' signs. A short last group reports the
  // offset where that group starts, as "YWJjY" does at 4. Misplaced padding, data after padding or
  // a character from the other alphabet reports its own offset.
  const Case cases[] = {
      {F::kStd, "YWJj", "abc", true},
      {F::kStd, "YW\r\nJj\n", "abc", true},
      {F::kStd, "YQ==", "a", true},
      {F::kStd, "YR==", "a", true},  // bits past the last byte are ignored
      {F::kStd, "YWI=\n", "ab", true},
      {F::kStd, "YQ=\n=", "a", true},
      {F::kStd, "YWJ", "illegal base64 data at input byte 0", false},
      {F::kStd, "YQ", "illegal base64 data at input byte 0", false},
      {F::kStd, "YWJjY", "illegal base64 data at input byte 4", false},
      {F::kStd, "Y===", "illegal base64 data at input byte 1", false},
      {F::kStd, "YQ=", "illegal base64 data at input byte 3", false},
      {F::kStd, "YQ=x", "illegal base64 data at input byte 2", false},
      {F::kStd, "YQ==YQ==", "illegal base64 data at input byte 4", false},
      {F::kStd, "YW-j", "illegal base64 data at input byte 2", false},
      {F::kRawURL, "YWJj", "abc", true},
      {F::kRawURL, "YQ", "a", true},
      {F::kRawURL, "YWI", "ab", true},
      {F::kRawURL, "-_-_", "\xfb\xff\xbf", true},
      {F::kRawURL, "Y\nW\rI", "ab", true},
      {F::kRawURL, "YWJjY", "illegal base64 data at input byte 4", false},
      {F::kRawURL, "YQ==", "illegal base64 data at input byte 2", false},
      {F::kRawURL, "YW+j", "illegal base64 data at input byte 2", false},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text, c.form);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace quodra::base
