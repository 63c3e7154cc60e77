/*
 * Converts between Time values, civil dates and RFC 3339 text. A Time is Unix seconds plus
 * nanoseconds; CivilOf adds the stored offset, splits the result into a day number and a second of
 * the day with FloorDiv, and CivilFromDays turns the day number into year, month and day for both
 * Format and ToCivil. FromCivil goes the other way through DaysFromCivil. ParseRFC3339 first tries
 * a fixed-position reader for the UTC form and otherwise falls back to RFC3339Parser, which reads
 * the text element by element and keeps the first error.
 */
#include "base/time.h"

#include <charconv>
#include <cstring>
#include <ctime>

namespace quodra::base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, unlike the built-in division, so times before 1970 land on the
// earlier day: FloorDiv(-1, 86400) gives q = 0, the remainder is nonzero and the signs differ, so
// it returns -1, and FloorMod(-1, 86400) gives 86399.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March so that the leap day is the last day of the year. For 1970-01-01
  // this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080; then 4 * 146097 + 135080 - 719468
  // = 0.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                                   // [0, 399]
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, again with March-based years; z = 0 gives 1970-01-01. The day is
// shifted to start at 0000-03-01 before splitting it into 400-year eras.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1..12 because it indexes the table directly; only February depends on the year.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `v` in decimal at `p`, a minus sign first when negative, and its
// digits padded with leading zeros to `width`; returns the end.
char* PutDigits(char* p, std::int64_t v, int width) {
  // Fast paths for two-digit and four-digit fields copy ready-made pairs from kTwoDigits; other
  // values go through to_chars on the magnitude, which also covers the most negative value.
  if (width == 2 && v >= 0 && v < 100) {
    std::memcpy(p, kTwoDigits + 2 * v, 2);
    return p + 2;
  }
  if (width == 4 && v >= 0 && v < 10000) {
    std::memcpy(p, kTwoDigits + 2 * (v / 100), 2);
    std::memcpy(p + 2, kTwoDigits + 2 * (v % 100), 2);
    return p + 4;
  }
  if (v < 0) *p++ = '-';
  char digits[24];
  const auto magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const auto count = static_cast<int>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  for (int i = count; i < width; ++i) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(count));
  return p + count;
}

// The date and second of the day of `t` in its own offset; returns its
// day, counted from 1970-01-01.
std::int64_t CivilOf(const Time& t, std::int64_t& year, int& month, int& day, std::int64_t& secs) {
  // The offset is added before splitting, so the date and clock fields come out in the time's own
  // zone, not in UTC.
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  secs = local - days * kSecondsPerDay;
  CivilFromDays(days, year, month, day);
  return days;
}

// Writes "2006-01-02T15:04:05Z07:00" at `out` (kRFC3339Room bytes), with
// the fraction when asked; returns the length.
std::size_t Format(const Time& t, bool withFraction, char* out) {
  std::int64_t year, secs;
  int month, day;
  CivilOf(t, year, month, day, secs);
  char* p = PutDigits(out, static_cast<int>(year), 4);
  *p++ = '-';
  p = PutDigits(p, month, 2);
  *p++ = '-';
  p = PutDigits(p, day, 2);
  *p++ = 'T';
  // `secs` is in [0, 86399] because FloorDiv floors, so the hour is at most 23.
  p = PutDigits(p, secs / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, secs % 3600 / 60, 2);
  *p++ = ':';
  p = PutDigits(p, secs % 60, 2);
  if (withFraction && t.nanos != 0) {
    *p++ = '.';
    char* const fraction = p;
    // Nine digits with trailing zeros removed: 500000000 nanoseconds becomes ".5". With a zero
    // fraction the dot is left out entirely.
    p = PutDigits(p, t.nanos, 9);
    while (p > fraction && p[-1] == '0') --p;
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    // Seconds beyond whole minutes are dropped; an offset of -19800 gives 330 minutes, written as
    // "-05:30".
    const std::int32_t minutes = (t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 60;
    *p++ = t.offsetSeconds < 0 ? '-' : '+';
    p = PutDigits(p, minutes / 60, 2);
    *p++ = ':';
    p = PutDigits(p, minutes % 60, 2);
  }
  return static_cast<std::size_t>(p - out);
}

std::string Format(const Time& t, bool withFraction) {
  char text[kRFC3339Room];
  return std::string(text, Format(t, withFraction, text));
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Escapes only double quotes and backslashes, so error messages show the text between quotes.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Reads RFC 3339 text element by element; errors name the element that failed.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int32_t nanos = 0;
    std::int32_t offset = 0;
    // The || chain stops at the first element that fails, so err_ keeps that element's message.
    if (!Number(year, 4, "2006") || !Literal('-') || !Number(month, 2, "01") ||
        !Literal('-') || !Number(day, 2, "02") || !Literal('T') || !Number(hour, 2, "15") ||
        !Literal(':') || !Number(minute, 2, "04") || !Literal(':') ||
        !Number(second, 2, "05")) {
      return err_;
    }
    // A dot counts as a fraction only when a digit follows; a bare dot is left for Zone, which
    // then fails on "Z07:00".
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      std::size_t n = 1;
      int digits = 0;
      for (; n < rest_.size() && IsDigit(rest_[n]); ++n) {
        // Digits past the ninth are below a nanosecond and dropped.
        if (digits < 9) {
          nanos = nanos * 10 + (rest_[n] - '0');
          ++digits;
        }
      }
      // Scales to nanoseconds: ".5" reads nanos = 5 with one digit, and eight more multiplications
      // give 500000000.
      for (; digits < 9; ++digits) nanos *= 10;
      rest_.remove_prefix(n);
    }
    if (!Zone(offset)) return err_;
    if (!rest_.empty()) {
      return Error::New("parsing time " + QuoteText(text_) + ": extra text: " + QuoteText(rest_));
    }
    // Range checks come after the whole syntax has been read, so a malformed string reports its
    // syntax error even when a field is also out of range. Hours, minutes and seconds need no
    // lower bound because they are built from digits.
    if (month < 1 || month > 12) return RangeError("month");
    if (day < 1 || day > DaysIn(month, year)) return RangeError("day");
    if (hour > 23) return RangeError("hour");
    if (minute > 59) return RangeError("minute");
    if (second > 59) return RangeError("second");
    return FromCivil(year, month, day, hour, minute, second, nanos, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // `rest_` still starts at the failing element here, because Number and Literal only consume
  // input after it passes, so the message quotes the text from that point on.
  bool Fail(std::string_view element) {
    err_ = Error::New("parsing time " + QuoteText(text_) + " as " + QuoteText(kRFC3339Layout) +
                      ": cannot parse " + QuoteText(rest_) + " as " + QuoteText(element));
    return false;
  }

  Error RangeError(std::string_view field) {
    return Error::New("parsing time " + QuoteText(text_) + ": " + std::string(field) +
                      " out of range");
  }

  // Requires exactly `width` digits, with no sign and no shorter form: "2024" is a valid year,
  // "24" is not.
  bool Number(int& out, std::size_t width, std::string_view element) {
    if (rest_.size() < width) return Fail(element);
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (!IsDigit(rest_[i])) return Fail(element);
      out = out * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return Fail(std::string_view(&c, 1));
    rest_.remove_prefix(1);
    return true;
  }

  bool Zone(std::int32_t& offset) {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      offset = 0;
      return true;
    }
    constexpr std::string_view kElement = "Z07:00";
    // The length is checked first, so the indexed reads below stay inside the text; only "Z" or
    // the fixed form of sign, two digits, ':' and two digits is accepted.
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') {
      return Fail(kElement);
    }
    int hours = 0, minutes = 0;
    for (std::size_t i : {1, 2, 4, 5}) {
      if (!IsDigit(rest_[i])) return Fail(kElement);
    }
    hours = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    minutes = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hours > 23 || minutes > 59) {
      err_ = RangeError("time zone offset");
      return false;
    }
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds east of UTC.
    offset = (hours * 60 + minutes) * 60;
    if (rest_[0] == '-') offset = -offset;
    rest_.remove_prefix(6);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  Error err_;
};

}  // namespace

Time Time::NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

Time Time::Now() { return NowUTC().Local(); }

// Carries whole seconds out of `nanos` in either direction: FromUnix(10, -1) gives 9 seconds and
// 999999999 nanoseconds.
Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  t.unixSeconds = seconds + FloorDiv(nanos, 1000000000);
  t.nanos = static_cast<std::int32_t>(FloorMod(nanos, 1000000000));
  t.offsetSeconds = 0;
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  t.offsetSeconds = 0;
  return t;
}

// Keeps the instant and changes only the offset to the one localtime_r reports for that instant;
// if the conversion fails, the time is treated as UTC.
Time Time::Local() const {
  Time t = *this;
  const auto seconds = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) != nullptr) {
    t.offsetSeconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  } else {
    t.offsetSeconds = 0;
  }
  return t;
}

std::int64_t Time::UnixNanos() const { return unixSeconds * 1000000000 + nanos; }

CivilTime ToCivil(const Time& t) {
  CivilTime c{};
  std::int64_t year, secs;
  const std::int64_t days = CivilOf(t, year, c.month, c.day, secs);
  c.year = static_cast<int>(year);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  // Day 0 is 1970-01-01, and (0 + 4) mod 7 = 4 is Thursday when 0 is Sunday; FloorMod keeps
  // earlier days in 0..6.
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  // Counts from January 1 of the same year, so January 1 is 1.
  c.yearDay = static_cast<int>(days - DaysFromCivil(year, 1, 1) + 1);
  return c;
}

Time FromCivil(int year, int month, int day, int hour, int minute, int second,
               std::int32_t nanos, std::int32_t offsetSeconds) {
  // Carries months outside 1..12 into the year: month 13 becomes January of the next year, and
  // month 0 becomes December of the previous year. Overflowing days and times are carried because
  // they are added as plain counts.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  const std::int64_t y = year + FloorDiv(m0, 12);
  m0 = FloorMod(m0, 12);
  const std::int64_t days = DaysFromCivil(y, static_cast<int>(m0 + 1), 1) + (day - 1);
  // The offset is subtracted because the civil fields are local and unixSeconds is UTC.
  const std::int64_t seconds = days * kSecondsPerDay + std::int64_t{hour} * 3600 +
                               std::int64_t{minute} * 60 + second - offsetSeconds;
  Time t = Time::FromUnix(seconds, nanos);
  t.offsetSeconds = offsetSeconds;
  return t;
}

std::string FormatRFC3339(const Time& t) { return Format(t, false); }

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

std::size_t FormatRFC3339Nano(const Time& t, char* out) { return Format(t, true, out); }

namespace {

// Reads the form times are mostly stored in, in UTC with an optional
// fraction ("2006-01-02T15:04:05.5Z"), straight from fixed places; false
// for anything else, invalid dates included, which the element by element
// parser then reads or names the fault of.
bool ParseUTCForm(std::string_view text, Time& out) {
  // Fixed positions of "YYYY-MM-DDTHH:MM:SS" followed by an optional fraction and the final 'Z';
  // anything shorter than 20 bytes cannot be this form.
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  bool digits = true;
  // The subtraction is unsigned, so a byte below '0' wraps to a large value and fails the check
  // below 10, just as one above '9' does.
  auto two = [&](std::size_t at) {
    const unsigned hi = static_cast<unsigned char>(text[at]) - '0';
    const unsigned lo = static_cast<unsigned char>(text[at + 1]) - '0';
    digits = digits && hi < 10 && lo < 10;
    return static_cast<int>(hi * 10 + lo);
  };
  const int year = two(0) * 100 + two(2);
  const int month = two(5);
  const int day = two(8);
  const int hour = two(11);
  const int minute = two(14);
  const int second = two(17);
  if (!digits) return false;
  std::int32_t nanos = 0;
  if (text.size() > 20) {
    // A fraction of at least one digit, then the 'Z'.
    if (text[19] != '.' || text.size() < 22) return false;
    int kept = 0;
    for (std::size_t i = 20; i + 1 < text.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(text[i]) - '0';
      if (d >= 10) return false;
      // Digits past the ninth are below a nanosecond and dropped.
      if (kept < 9) {
        nanos = nanos * 10 + static_cast<std::int32_t>(d);
        ++kept;
      }
    }
    for (; kept < 9; ++kept) nanos *= 10;
  }
  // A false return here lets ParseRFC3339 rerun the text through RFC3339Parser, which reports
  // which field is out of range.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  out = FromCivil(year, month, day, hour, minute, second, nanos, 0);
  return true;
}

}  // namespace

// The fast path and the full parser produce the same Time for the UTC form; only texts the fast
// path rejects pay for the element-by-element parse.
Result<Time> ParseRFC3339(std::string_view text) {
  if (Time t; ParseUTCForm(text, t)) return t;
  return RFC3339Parser(text).Parse();
}

}  // namespace quodra::base
