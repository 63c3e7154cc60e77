// Wall-clock time with a zone offset, able to hold Go's zero time
// (0001-01-01T00:00:00Z), and RFC 3339 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quodra::base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z (negative before), nanoseconds within
  // the second (0..999999999), and the zone offset east of UTC in seconds
  // (the offset only changes how the time is written).
  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;
  std::int32_t offsetSeconds = 0;

  // Unix seconds of 0001-01-01T00:00:00Z, the zero time.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  static Time Now();       // in the local zone
  static Time NowUTC();
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);  // UTC

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  Time UTC() const;        // same instant, offset 0
  Time Local() const;      // same instant, offset of the local zone at that instant
  std::int64_t UnixNanos() const;  // for instants that fit in 64 bits

  // Compares instants (offsets ignored).
  friend bool operator==(const Time& a, const Time& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.unixSeconds != b.unixSeconds ? a.unixSeconds < b.unixSeconds : a.nanos < b.nanos;
  }
};

// Broken-down civil fields of a time in its own offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
  std::int32_t nanos;
  int weekday;  // 0 = Sunday
  int yearDay;  // 1..366
};
CivilTime ToCivil(const Time& t);
// The time of civil fields in the given offset (fields are normalised as Go's time.Date).
Time FromCivil(int year, int month, int day, int hour, int minute, int second,
               std::int32_t nanos, std::int32_t offsetSeconds);

// "2006-01-02T15:04:05Z07:00": "Z" for offset 0, else "+hh:mm"; no fraction.
std::string FormatRFC3339(const Time& t);
// As above with the fraction of a second, trailing zeros removed (up to 9 digits).
std::string FormatRFC3339Nano(const Time& t);
// The same text written to `out`, which has room for kRFC3339Room bytes;
// returns its length.
inline constexpr std::size_t kRFC3339Room = 64;
std::size_t FormatRFC3339Nano(const Time& t, char* out);
// Parses RFC 3339 ("2006-01-02T15:04:05Z07:00") with an optional fraction of
// a second (digits past the ninth are dropped) and "Z" or "+hh:mm"/"-hh:mm".
// Errors read like Go's: parsing time "TEXT" as "2006-01-02T15:04:05Z07:00":
// cannot parse "REST" as "ELEMENT", or parsing time "TEXT": month out of range.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace quodra::base
