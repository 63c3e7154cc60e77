/*
 * Checks Time, which holds unixSeconds, nanos and the offsetSeconds it is written with, against
 * RFC 3339 parsing and formatting, conversion to and from civil fields, and the local zone. Cases
 * pin exact Unix seconds and the full text of error messages. FromCivil normalises fields that are
 * out of range. Two Times at the same instant compare equal whatever their offsets, so the offset
 * affects only the text.
 */
#include "base/time.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero;
  // A default Time is year 1, January 1, UTC, not the Unix epoch.
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  const CivilTime c = ToCivil(zero);
  EXPECT_EQ(c.year, 1);
  // Since this Monday is 1, weekdays count from Sunday as 0.
  EXPECT_EQ(c.weekday, 1);  // a Monday
  EXPECT_EQ(c.yearDay, 1);
}

// Worked example: 23:59:59+05:30 is 18:29:59 UTC, 19800 seconds before 23:59:59Z (1709251199),
// giving 1709231399. An offset of -00:00 is read as UTC and written as Z. FormatRFC3339 drops the
// fraction, FormatRFC3339Nano trims trailing zeros, and fraction digits past the ninth are cut,
// not rounded. Half a second before the epoch is -1 seconds plus 500000000 nanos, so nanos stays
// non-negative.
TEST(TimeTest, ParseAndFormat) {
  const struct {
    std::string in;
    std::int64_t unix;
    std::int32_t nanos;
    std::string rfc3339;
    std::string nano;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.123456789+05:30", 1709231399, 123456789,
       "2024-02-29T23:59:59+05:30", "2024-02-29T23:59:59.123456789+05:30"},
      {"2024-02-29T23:59:59.1-00:00", 1709251199, 100000000, "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.1Z"},
      {"2023-01-01T00:00:00.1234567891Z", 1672531200, 123456789, "2023-01-01T00:00:00Z",
       "2023-01-01T00:00:00.123456789Z"},
      {"9999-12-31T23:59:59.999999999-23:59", 253402387139, 999999999,
       "9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59.999999999-23:59"},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // The ASSERT keeps the dereferences below from running on a failed parse.
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->unixSeconds, c.unix) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
  }
}

// Years outside 0000-9999 keep all their digits and their sign; the
// text written into a buffer is the same as the returned one.
TEST(TimeTest, FormatsYearsOfAnyWidth) {
  // Years outside four digits keep every digit, and negative years pad to four after the sign.
  // Nanos of 80 print as .00000008, and an offset of -5400 seconds prints as -01:30.
  const struct {
    Time t;
    std::string want;
  } cases[] = {
      {FromCivil(10000, 3, 4, 5, 6, 7, 80, 0), "10000-03-04T05:06:07.00000008Z"},
      {FromCivil(0, 1, 1, 0, 0, 0, 0, 3600), "0000-01-01T00:00:00+01:00"},
      {FromCivil(-5, 12, 31, 23, 59, 59, 999000000, -5400), "-0005-12-31T23:59:59.999-01:30"},
      {FromCivil(123456, 6, 7, 8, 9, 10, 0, 0), "123456-06-07T08:09:10Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
    char text[kRFC3339Room];
    // The buffer overload's return value marks how much of text was written, and the string built
    // from it must equal the returned form.
    EXPECT_EQ(std::string(text, FormatRFC3339Nano(c.t, text)), c.want);
  }
}

// Range errors name the field after the quoted input. Mismatches name the rest of the input that
// could not be read and the layout element expected. Anything after a complete time is reported as
// extra text. A lowercase z, an offset of +2400 and a dot with no digits are all mismatches.
TEST(TimeTest, ParseErrors) {
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2023-13-01T00:00:00Z", R"(parsing time "2023-13-01T00:00:00Z": month out of range)"},
      {"2023-01-01T24:00:00Z", R"(parsing time "2023-01-01T24:00:00Z": hour out of range)"},
      {"2023-01-01T00:00:60Z", R"(parsing time "2023-01-01T00:00:60Z": second out of range)"},
      {"2023-01-01T00:60:00Z", R"(parsing time "2023-01-01T00:60:00Z": minute out of range)"},
      {"2023-01-01T00:00:00.1xZ",
       R"(parsing time "2023-01-01T00:00:00.1xZ")" + layout + R"(cannot parse "xZ" as "Z07:00")"},
      {"2023-01-01T00:00:00z",
       R"(parsing time "2023-01-01T00:00:00z")" + layout + R"(cannot parse "z" as "Z07:00")"},
      {"2023-01-01 00:00:00Z",
       R"(parsing time "2023-01-01 00:00:00Z")" + layout + R"(cannot parse " 00:00:00Z" as "T")"},
      {"2023-01-01T00:00:00",
       R"(parsing time "2023-01-01T00:00:00")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2023-1-01T00:00:00Z",
       R"(parsing time "2023-1-01T00:00:00Z")" + layout + R"(cannot parse "1-01T00:00:00Z" as "01")"},
      {"2023-01-01T00:00:00+2400",
       R"(parsing time "2023-01-01T00:00:00+2400")" + layout + R"(cannot parse "+2400" as "Z07:00")"},
      {"2023-01-01T00:00:00.Z",
       R"(parsing time "2023-01-01T00:00:00.Z")" + layout + R"(cannot parse ".Z" as "Z07:00")"},
      {"2023-01-01T00:00:00Zjunk",
       R"(parsing time "2023-01-01T00:00:00Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT_FALSE guards the error() call below.
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(TimeTest, CivilRoundTripAndNormalisation) {
  // Go's time.Date normalisation: month 13 is January of the next year,
  // day 0 the last day of the month before, 61 seconds a minute and one.
  EXPECT_EQ(FormatRFC3339(FromCivil(2023, 13, 1, 0, 0, 0, 0, 0)), "2024-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromCivil(2024, 3, 0, 0, 0, 0, 0, 0)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromCivil(2024, 1, 1, 0, 0, 61, 0, 0)), "2024-01-01T00:01:01Z");
  EXPECT_EQ(FormatRFC3339Nano(FromCivil(2024, 1, 1, 0, 0, 0, 1500000000, 0)),
            "2024-01-01T00:00:01.5Z");
  // A negative offset keeps the civil fields as given and only changes the suffix to -01:00.
  EXPECT_EQ(FormatRFC3339(FromCivil(2024, 1, 1, 0, 0, 0, 0, -3600)), "2024-01-01T00:00:00-01:00");

  // 1600 is divisible by 400, so it is a leap year with February 29, which is year day 31 + 29 =
  // 60.
  const Time t = FromCivil(1600, 2, 29, 12, 30, 15, 7, 0);
  const CivilTime c = ToCivil(t);
  EXPECT_EQ(c.year, 1600);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 12);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.second, 15);
  EXPECT_EQ(c.nanos, 7);
  EXPECT_EQ(c.weekday, 2);  // a Tuesday
  EXPECT_EQ(c.yearDay, 60);
}

TEST(TimeTest, OffsetOnlyChangesTheText) {
  auto a = ParseRFC3339("2024-06-01T12:00:00+02:00");
  auto b = ParseRFC3339("2024-06-01T10:00:00Z");
  ASSERT_TRUE(a.ok() && b.ok());
  // 12:00 at +02:00 is the same instant as 10:00Z.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(FormatRFC3339(a->UTC()), "2024-06-01T10:00:00Z");
  // UnixNanos is seconds times 1e9 plus nanos; here nanos is 0.
  EXPECT_EQ(a->UnixNanos(), std::int64_t{1717236000} * 1000000000);
}

TEST(TimeTest, LocalUsesTheZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // In POSIX TZ syntax the sign is reversed, so IST-5:30 is 5.5 hours east: 19800 seconds.
  setenv("TZ", "IST-5:30", 1);  // POSIX form: no zone database needed
  tzset();
  const Time local = Time::FromUnix(1709231399).Local();
  // TZ is restored and re-read before the checks, so a failing expectation cannot leave the
  // process in the altered zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(local.offsetSeconds, 19800);
  EXPECT_EQ(FormatRFC3339(local), "2024-02-29T23:59:59+05:30");
}

}  // namespace
}  // namespace quodra::base
