// Date and time functions of the expression table.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "hcl/functions_cases.h"
#include "re2/re2.h"

namespace quodra::hcl::functions {
namespace {

using namespace table_test;

// A local zone named EET at +02:00 for the life of the object, so that zone
// abbreviations do not depend on the machine.
class LocalZone {
 public:
  // tzset runs after tz_ has set TZ, so the C library reads the new zone before any formatting;
  // without it the library may keep a zone it read earlier.
  explicit LocalZone(const char* tz) : tz_("TZ", tz) { tzset(); }

 private:
  // Declared before tz_ on purpose: members are destroyed in reverse order of declaration, so this
  // destructor runs after tz_'s. Swapping the two would make tzset re-read the test's zone and
  // leave EET in place for later tests.
  struct ResetZone {
    ~ResetZone() { tzset(); }  // runs after tz_ has restored TZ
  } reset_;
  // Sets TZ in its constructor, which runs before the LocalZone constructor body and therefore
  // before the first tzset.
  ScopedEnv tz_;
};

// timestamp reads the clock, so only the shape is checked: RFC 3339 in UTC with a Z suffix and no
// fractional seconds, wrapped as the rendered string value.
TEST(DateTimeFunctionsTest, Timestamp) {
  const std::string got = CallByName("timestamp", {});
  EXPECT_TRUE(RE2::FullMatch(got, R"(cty\.StringVal\("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\))")) << got;
}

TEST(DateTimeFunctionsTest, FormatDateLayouts) {
  // POSIX TZ syntax: the abbreviation is EET, and the sign is inverted, so "-2" means two hours
  // east of UTC. Inputs at +02:00 therefore print their zone as EET, while other offsets have no
  // name in this zone.
  const LocalZone zone("EET-2");
  // Tokens follow the reference-time layout style. The expected output for 2024-03-09 gives "069"
  // for "002" and " 69" for "__2" (day of year, zero- or blank-padded). ".999" prints a truncated
  // fraction with trailing zeros dropped, so ".120" becomes ".12" and 1ns prints nothing.
  // ",000000" always prints six digits. For -03:30, "MST" falls back to "-0330" because that
  // offset has no name. Midnight in the 12-hour "3" token prints as 12 AM.
  const char* full = "Monday, January _2 2006 3:04:05.000 PM MST -07:00 Z0700 002 __2 .999 ,000000";
  // "Month" is not a token and passes through unchanged. "_2006" prints as an underscore followed
  // by the year, not as the padded-day token. "pm" gives lower case, and "Z07:00:00" adds a
  // seconds field to the offset.
  const char* terse = "Mon Jan 2 06 03:4:5 pm Z07 -07 -070000 Z07:00:00 _2006 Month .99999999";
  // "Z07:00" writes Z for a zero offset, so the +00:00 input comes back as Z while +03:00 is kept
  // as written.
  const char* rfc3339 = "2006-01-02T15:04:05Z07:00";
  // The "1136239445" rows show that layout printing seconds since the Unix epoch regardless of
  // offset: 00:01:00Z gives 60, and 02:00:00+02:00, the same instant as the epoch, gives 0. A null
  // format gives a null string. The error text shows that the timestamp is always parsed with the
  // RFC 3339 layout, whatever the format.
  RunCases({
      {"formatdate", {S("2006-01-02"), S("2024-03-09T10:00:00+02:00")}, Want(S("2024-03-09"))},
      {"formatdate", {S("15:04"), S("2024-03-09T10:00:00+02:00")}, Want(S("10:00"))},
      {"formatdate", {S(rfc3339), S("2024-03-09T10:00:00Z")}, Want(S("2024-03-09T10:00:00Z"))},
      {"formatdate", {S(rfc3339), S("2024-03-09T10:00:00+00:00")}, Want(S("2024-03-09T10:00:00Z"))},
      {"formatdate", {S(rfc3339), S("2024-01-05T07:08:09+03:00")}, Want(S("2024-01-05T07:08:09+03:00"))},
      {"formatdate", {S("1136239445"), S("1970-01-01T00:01:00Z")}, Want(S("60"))},
      {"formatdate", {S("1136239445"), S("1970-01-01T02:00:00+02:00")}, Want(S("0"))},
      {"formatdate", {S(full), S("2024-03-09T10:00:00+02:00")},
       Want(S("Saturday, March  9 2024 10:00:00.000 AM EET +02:00 +0200 069  69  ,000000"))},
      {"formatdate", {S(full), S("2024-03-09T22:04:05.120Z")},
       Want(S("Saturday, March  9 2024 10:04:05.120 PM UTC +00:00 Z 069  69 .12 ,120000"))},
      {"formatdate", {S(full), S("2001-12-31T00:00:00.000000001-03:30")},
       Want(S("Monday, December 31 2001 12:00:00.000 AM -0330 -03:30 -0330 365 365  ,000000"))},
      {"formatdate", {S(terse), S("2024-03-09T22:04:05.120Z")},
       Want(S("Sat Mar 9 24 10:4:5 pm Z +00 +000000 Z _2024 Month .12"))},
      {"formatdate", {S(terse), S("2001-12-31T00:00:00.000000001-03:30")},
       Want(S("Mon Dec 31 01 12:0:0 am -03 -03 -033000 -03:30:00 _2001 Month "))},
      {"formatdate", {S(terse), S("2024-01-05T07:08:09+03:00")},
       Want(S("Fri Jan 5 24 07:8:9 am +03 +03 +030000 +03:00:00 _2024 Month "))},
      {"formatdate", {S("Mon, 02 Jan 2006 15:04:05 MST"), S("2024-01-05T07:08:09+03:00")},
       Want(S("Fri, 05 Jan 2024 07:08:09 +0300"))},
      {"formatdate", {Value::Null(Type::String()), S("2024-01-05T07:08:09Z")}, Want(Value::Null(Type::String()))},
      {"formatdate", {S("2006"), S("yesterday")},
       Failed("formatdate", "invalid timestamp format: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": "
                            "cannot parse \"yesterday\" as \"2006\"")},
  });
}

// The results keep the input's offset (the +02:00 row stays at +02:00). A nonzero fraction is
// printed with exactly six digits and truncated rather than rounded: 1ns shows as ".000000", and
// .9999999 as ".999999". A whole-second result has no fraction at all.
TEST(DateTimeFunctionsTest, TimeAdd) {
  // A duration of "0" needs no unit, but "5" fails. A date without a time fails at the missing
  // "T". A null duration gives a null result rather than an error.
  RunCases({
      {"timeadd", {S("2024-01-01T00:00:00Z"), S("1.5s")}, Want(S("2024-01-01T00:00:01.500000Z"))},
      {"timeadd", {S("2024-01-01T00:00:00Z"), S("1h")}, Want(S("2024-01-01T01:00:00Z"))},
      {"timeadd", {S("2024-01-01T00:00:00Z"), S("1ns")}, Want(S("2024-01-01T00:00:00.000000Z"))},
      {"timeadd", {S("2024-01-01T00:00:00.9999999Z"), S("0")}, Want(S("2024-01-01T00:00:00.999999Z"))},
      {"timeadd", {S("2024-01-01T00:30:00+02:00"), S("-1h")}, Want(S("2023-12-31T23:30:00+02:00"))},
      {"timeadd", {S("2024-01-01T00:00:00.25Z"), S("-500ms")}, Want(S("2023-12-31T23:59:59.750000Z"))},
      {"timeadd", {S("2024-01-01T00:00:00Z"), S("5")},
       Failed("timeadd", "invalid duration format: time: missing unit in duration \"5\"")},
      {"timeadd", {S("2024-01-01"), S("1h")},
       Failed("timeadd", "invalid timestamp format: parsing time \"2024-01-01\" as \"2006-01-02T15:04:05Z07:00\": "
                         "cannot parse \"\" as \"T\"")},
      {"timeadd", {S("2024-01-01T00:00:00Z"), Value::Null(Type::String())}, Want(Value::Null(Type::String()))},
  });
}

// timecmp compares instants, not text: 10:00+02:00 and 08:00Z are the same moment, so the result
// is 0. A half second later gives -1. Midnight at +05:00 on the 2nd is 19:00Z on the 1st, so the
// result is 1.
TEST(DateTimeFunctionsTest, TimeCmp) {
  // A null argument gives a null number. The error names which argument failed, timestamp1 or
  // timestamp2.
  RunCases({
      {"timecmp", {S("2024-01-01T10:00:00+02:00"), S("2024-01-01T08:00:00Z")}, Want(Value::IntVal(0))},
      {"timecmp", {S("2024-01-01T08:00:00Z"), S("2024-01-01T08:00:00.5Z")}, Want(Value::IntVal(-1))},
      {"timecmp", {S("2024-01-02T00:00:00+05:00"), S("2024-01-01T08:00:00Z")}, Want(Value::IntVal(1))},
      {"timecmp", {S("2024-01-01T08:00:00Z"), Value::Null(Type::String())}, Want(Value::Null(Type::Number()))},
      {"timecmp", {S("x"), S("2024-01-01T08:00:00Z")},
       Failed("timecmp", "invalid timestamp1 format: parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": "
                         "cannot parse \"x\" as \"2006\"")},
      {"timecmp", {S("2024-01-01T08:00:00Z"), S("x")},
       Failed("timecmp", "invalid timestamp2 format: parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": "
                         "cannot parse \"x\" as \"2006\"")},
  });
}

}  // namespace
}  // namespace quodra::hcl::functions
