/*
 * Formats a time by walking the layout from left to right. NextElement finds the next reference
 * element at or after a position. FormatTimeLayout copies the literal text before that element,
 * appends the time's own value for it, and carries on after the element. Values come from the
 * civil breakdown that base::ToCivil gives and from the time's offsetSeconds. Small helpers append
 * zero-padded numbers, zone offsets and fractional seconds. At each position, longer patterns are
 * tested before the shorter ones that are their prefixes.
 */
#include "hcl/functions/time_layout.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace quodra::hcl::functions {

namespace {

// The kinds of layout element; each trailing comment shows the reference text that selects it.
enum class Element {
  kNone,
  kLongMonth,         // January
  kMonth,             // Jan
  kNumMonth,          // 1
  kZeroMonth,         // 01
  kLongWeekDay,       // Monday
  kWeekDay,           // Mon
  kDay,               // 2
  kUnderDay,          // _2
  kZeroDay,           // 02
  kUnderYearDay,      // __2
  kZeroYearDay,       // 002
  kHour,              // 15
  kHour12,            // 3
  kZeroHour12,        // 03
  kMinute,            // 4
  kZeroMinute,        // 04
  kSecond,            // 5
  kZeroSecond,        // 05
  kLongYear,          // 2006
  kYear,              // 06
  kPM,                // PM
  kpm,                // pm
  kTZ,                // MST
  kISO8601TZ,         // Z0700
  kISO8601SecondsTZ,  // Z070000
  kISO8601ShortTZ,    // Z07
  kISO8601ColonTZ,    // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,             // -0700
  kNumSecondsTz,      // -070000
  kNumShortTZ,        // -07
  kNumColonTZ,        // -07:00
  kNumColonSecondsTZ,  // -07:00:00
  kFracSecond0,       // .0, .00, ... (or with a comma)
  kFracSecond9,       // .9, .99, ...
};

// One match found by NextElement: where the element begins, how many layout characters it takes
// up, and which element it is.
struct Chunk {
  std::size_t start = 0;  // where the element begins (the literal text is before it)
  std::size_t length = 0;
  // kNone means the rest of the layout has no element, and start is then the layout's size.
  Element element = Element::kNone;
  int digits = 0;        // for fractional seconds
  char separator = '.';  // for fractional seconds
};

// substr clamps at the end of the string, so a prefix that runs past the end simply does not
// match. `i` must not be past the end.
bool StartsWith(std::string_view s, std::size_t i, std::string_view prefix) {
  return s.substr(i, prefix.size()) == prefix;
}

// A lowercase letter right after "Jan" or "Mon" makes it ordinary text: "Janet" and "Month" stay
// literal.
bool StartsWithLower(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The next element of the layout at or after `from`.
Chunk NextElement(std::string_view layout, std::size_t from) {
  // Characters that start no element are skipped here; the caller copies them as literal text.
  for (std::size_t i = from; i < layout.size(); ++i) {
    // Builds a chunk at the current position `i`.
    auto found = [&](Element e, std::size_t length) { return Chunk{i, length, e}; };
    switch (layout[i]) {
      case 'J':
        if (StartsWith(layout, i, "Jan")) {
          if (StartsWith(layout, i, "January")) return found(Element::kLongMonth, 7);
          if (!StartsWithLower(layout, i + 3)) return found(Element::kMonth, 3);
        }
        break;
      case 'M':
        if (StartsWith(layout, i, "Mon")) {
          if (StartsWith(layout, i, "Monday")) return found(Element::kLongWeekDay, 6);
          if (!StartsWithLower(layout, i + 3)) return found(Element::kWeekDay, 3);
        }
        if (StartsWith(layout, i, "MST")) return found(Element::kTZ, 3);
        break;
      case '0':
        // A '0' followed by 1 to 6 is a zero-padded field; the table is indexed by that digit
        // minus '1'.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Element kZeroElements[] = {Element::kZeroMonth,  Element::kZeroDay,
                                                      Element::kZeroHour12, Element::kZeroMinute,
                                                      Element::kZeroSecond, Element::kYear};
          // For example, "01" gives kZeroMonth, "04" gives kZeroMinute and "06" gives kYear.
          return found(kZeroElements[layout[i + 1] - '1'], 2);
        }
        // Reached only when the second character is not 1 to 6, as in "002".
        if (StartsWith(layout, i, "002")) return found(Element::kZeroYearDay, 3);
        break;
      case '1':
        if (StartsWith(layout, i, "15")) return found(Element::kHour, 2);
        // Any '1' not followed by '5' is the unpadded month, so the "1" in "10" is a month.
        return found(Element::kNumMonth, 1);
      case '2':
        if (StartsWith(layout, i, "2006")) return found(Element::kLongYear, 4);
        // Any '2' that does not begin "2006" is the unpadded day.
        return found(Element::kDay, 1);
      case '_':
        if (StartsWith(layout, i, "_2")) {
          // "_2006" is a literal underscore before the year.
          if (StartsWith(layout, i + 1, "2006")) return Chunk{i + 1, 4, Element::kLongYear};
          return found(Element::kUnderDay, 2);
        }
        // "__2" does not start with "_2", so it is tested separately here.
        if (StartsWith(layout, i, "__2")) return found(Element::kUnderYearDay, 3);
        break;
      case '3':
        return found(Element::kHour12, 1);
      case '4':
        return found(Element::kMinute, 1);
      case '5':
        return found(Element::kSecond, 1);
      case 'P':
        if (StartsWith(layout, i, "PM")) return found(Element::kPM, 2);
        break;
      case 'p':
        if (StartsWith(layout, i, "pm")) return found(Element::kpm, 2);
        break;
      case '-':
        // These are tested longest first because "-07" is a prefix of every other form.
        if (StartsWith(layout, i, "-07:00:00")) return found(Element::kNumColonSecondsTZ, 9);
        if (StartsWith(layout, i, "-070000")) return found(Element::kNumSecondsTz, 7);
        if (StartsWith(layout, i, "-07:00")) return found(Element::kNumColonTZ, 6);
        if (StartsWith(layout, i, "-0700")) return found(Element::kNumTZ, 5);
        if (StartsWith(layout, i, "-07")) return found(Element::kNumShortTZ, 3);
        break;
      case 'Z':
        // The same longest-first order applies, because "Z07" is a prefix of every other form.
        if (StartsWith(layout, i, "Z07:00:00")) return found(Element::kISO8601ColonSecondsTZ, 9);
        if (StartsWith(layout, i, "Z070000")) return found(Element::kISO8601SecondsTZ, 7);
        if (StartsWith(layout, i, "Z07:00")) return found(Element::kISO8601ColonTZ, 6);
        if (StartsWith(layout, i, "Z0700")) return found(Element::kISO8601TZ, 5);
        if (StartsWith(layout, i, "Z07")) return found(Element::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of zeros or nines directly after the separator is a
        // fraction of a second, unless more digits follow it.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // ".000" gives a three-digit fraction. ".0001" does not, because a digit other than the
          // repeated one follows the run.
          if (!IsDigitAt(layout, j)) {
            Chunk c{i, j - i, digit == '0' ? Element::kFracSecond0 : Element::kFracSecond9};
            // The digit count leaves out the separator: ".000" has j - i = 4, so digits is 3.
            c.digits = static_cast<int>(j - i - 1);
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Starting at the end tells the caller to copy everything left and stop.
  return Chunk{layout.size(), 0, Element::kNone};
}

// Indexed by month minus one; the short form is the first three letters, as in "Sep".
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// Sunday is at index 0, so the weekday read from the civil time is taken as 0 for Sunday.
constexpr const char* kWeekDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Writes `v` in decimal, padded with leading zeros to at least `width` digits. A width of 0 means
// no padding. A minus sign goes before the padding, so -5 at width 4 gives "-0005".
void AppendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  const std::string digits = std::to_string(v);
  // Nothing is cut off when the number is wider: 12345 at width 4 stays "12345".
  if (digits.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// Writes `offset` seconds in the form that `e` selects. For example, -25200 gives "-0700",
// "-07:00" with a colon form, "-07" with a short form, and "-070000" with a seconds form.
void AppendOffset(std::string& out, std::int32_t offset, Element e) {
  const bool colon = e == Element::kISO8601ColonTZ || e == Element::kNumColonTZ ||
                     e == Element::kISO8601ColonSecondsTZ || e == Element::kNumColonSecondsTZ;
  const bool shortForm = e == Element::kNumShortTZ || e == Element::kISO8601ShortTZ;
  const bool seconds = e == Element::kISO8601SecondsTZ || e == Element::kNumSecondsTz ||
                       e == Element::kISO8601ColonSecondsTZ || e == Element::kNumColonSecondsTZ;
  // A zero offset is written with '+'.
  out.push_back(offset < 0 ? '-' : '+');
  const std::int32_t abs = std::abs(offset);
  AppendPadded(out, abs / 3600, 2);
  if (!shortForm) {
    if (colon) out.push_back(':');
    // Minutes are what is left after the whole hours: 19800 / 60 % 60 = 30, so +05:30.
    AppendPadded(out, abs / 60 % 60, 2);
  }
  if (seconds) {
    if (colon) out.push_back(':');
    AppendPadded(out, abs % 60, 2);
  }
}

// Formats `nanos` as nine digits and keeps the first `c.digits` of them. For example, 123400000
// with ".000000" gives ".123400".
void AppendFraction(std::string& out, std::int32_t nanos, const Chunk& c) {
  std::string digits = fmt::format("{:09}", nanos).substr(0, static_cast<std::size_t>(c.digits));
  // The nines form drops trailing zeros, so 123400000 with ".999999" gives ".1234".
  if (c.element == Element::kFracSecond9) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // If every kept digit is zero, the separator is left out as well.
    if (digits.empty()) return;
  }
  out.push_back(c.separator);
  out += digits;
}

}  // namespace

std::string FormatTimeLayout(const base::Time& t, std::string_view layout, std::string_view zoneName) {
  const base::CivilTime c = base::ToCivil(t);
  std::string out;
  std::size_t pos = 0;
  while (pos < layout.size()) {
    // Each pass finds the next element, copies the literal text before it, and then writes the
    // element's value.
    const Chunk chunk = NextElement(layout, pos);
    // When no element is found, start is the layout's size, so this copies the remaining text
    // before the break.
    out.append(layout.substr(pos, chunk.start - pos));
    if (chunk.element == Element::kNone) break;
    // Scanning resumes right after the element's own characters.
    pos = chunk.start + chunk.length;
    // Maps hours 0 to 23 onto 1 to 12: 0 becomes 12, 12 stays 12, and 15 becomes 3.
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (chunk.element) {
      case Element::kNone:
        break;
      case Element::kYear:
        // Keeps the last two digits of the year: 2024 gives "24" and 2005 gives "05".
        AppendPadded(out, c.year % 100, 2);
        break;
      case Element::kLongYear:
        // Pads the year to four digits: 987 gives "0987".
        AppendPadded(out, c.year, 4);
        break;
      case Element::kMonth:
        // Only the first three letters of the month name are written.
        out.append(kMonths[c.month - 1], 3);
        break;
      case Element::kLongMonth:
        out += kMonths[c.month - 1];
        break;
      case Element::kNumMonth:
        AppendPadded(out, c.month, 0);
        break;
      case Element::kZeroMonth:
        AppendPadded(out, c.month, 2);
        break;
      case Element::kWeekDay:
        out.append(kWeekDays[c.weekday], 3);
        break;
      case Element::kLongWeekDay:
        out += kWeekDays[c.weekday];
        break;
      case Element::kDay:
        AppendPadded(out, c.day, 0);
        break;
      case Element::kUnderDay:
        // Single-digit days are padded with a space: day 5 gives " 5".
        if (c.day < 10) out.push_back(' ');
        AppendPadded(out, c.day, 0);
        break;
      case Element::kZeroDay:
        AppendPadded(out, c.day, 2);
        break;
      case Element::kUnderYearDay:
        // The day of the year is padded with spaces to three characters: 7 gives "  7" and 45
        // gives " 45".
        if (c.yearDay < 100) out.push_back(' ');
        if (c.yearDay < 10) out.push_back(' ');
        AppendPadded(out, c.yearDay, 0);
        break;
      case Element::kZeroYearDay:
        AppendPadded(out, c.yearDay, 3);
        break;
      case Element::kHour:
        AppendPadded(out, c.hour, 2);
        break;
      case Element::kHour12:
        AppendPadded(out, hour12, 0);
        break;
      case Element::kZeroHour12:
        AppendPadded(out, hour12, 2);
        break;
      case Element::kMinute:
        AppendPadded(out, c.minute, 0);
        break;
      case Element::kZeroMinute:
        AppendPadded(out, c.minute, 2);
        break;
      case Element::kSecond:
        AppendPadded(out, c.second, 0);
        break;
      case Element::kZeroSecond:
        AppendPadded(out, c.second, 2);
        break;
      case Element::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Element::kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Element::kTZ:
        // Without a zone name, this element falls back to the numeric offset, such as "-0700".
        if (!zoneName.empty()) {
          out += zoneName;
        } else {
          AppendOffset(out, t.offsetSeconds, Element::kNumTZ);
        }
        break;
      case Element::kISO8601TZ:
      case Element::kISO8601SecondsTZ:
      case Element::kISO8601ShortTZ:
      case Element::kISO8601ColonTZ:
      case Element::kISO8601ColonSecondsTZ:
        // A zero offset is written as a bare "Z", whichever ISO form the layout asks for.
        if (t.offsetSeconds == 0) {
          out.push_back('Z');
          break;
        }
        AppendOffset(out, t.offsetSeconds, chunk.element);
        break;
      case Element::kNumTZ:
      case Element::kNumSecondsTz:
      case Element::kNumShortTZ:
      case Element::kNumColonTZ:
      case Element::kNumColonSecondsTZ:
        AppendOffset(out, t.offsetSeconds, chunk.element);
        break;
      case Element::kFracSecond0:
      case Element::kFracSecond9:
        AppendFraction(out, c.nanos, chunk);
        break;
    }
  }
  return out;
}

}  // namespace quodra::hcl::functions
