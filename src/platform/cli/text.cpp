/*
 * Turns flag text into booleans, bounded integers and doubles, reads and writes one
 * comma-separated record, and measures case-blind edit distance. Number failures all go through
 * NumError, giving the shape strconv.Fn: parsing "text": reason, while record failures go through
 * CSVError with line and column counted from 1. The functions share no state; WriteCSVRecord
 * decides quoting with NeedsQuotes, because the reader treats commas, quotes and line ends as
 * structure.
 */
#include "platform/cli/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"

namespace quodra::platform::cli {
namespace {

using base::Error;

Error NumError(std::string_view fn, std::string_view text, std::string_view reason) {
  return Error::Format("strconv.{}: parsing {}: {}", fn, base::Quote(text), reason);
}

// Letters count from 10 in either case, so 'f' is 15: accepted in base 16, refused in base 10. Any
// other character gives 99, above every base ParseInt uses, so it is refused as invalid syntax.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted-field";

// The column is the byte offset from the start of the current line plus one.
Error CSVError(int line, std::size_t column, std::string_view what) {
  return Error::Format("parse error on line {}, column {}: {}", line, column, what);
}

// Commas, quotes, CR and LF must be quoted because the reader splits on commas and line ends; a
// leading space, tab, vertical tab or form feed, and the field \., are quoted too.
bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const char c = field.front();
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

}  // namespace

// Matching is exact, with no trimming, so " true" or "yes" is invalid syntax.
base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return NumError("ParseBool", text, "invalid syntax");
}

base::Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError("ParseInt", text, "invalid syntax");
  int base = 10;
  if (s.front() == '0') {
    // The prefix counts only when a character follows it; OR-ing 0x20 lowers an ASCII capital, so
    // "0X1F" is hexadecimal. A bare "0x" falls to the octal branch, where 'x' is refused, and a
    // lone "0" parses as 0.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Accumulate as unsigned; the limit is 2^(bits-1) for a negative number
  // and one less for a positive one.
  const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return NumError("ParseInt", text, "invalid syntax");
    // This is n*base+d > limit rearranged so it cannot wrap. With bits 8, "-129": limit 128, n 12,
    // d 9 tests 12 > 11, overflow; "-128" tests 12 > 12 and n becomes 128. Scanning continues
    // after overflow, so a later bad digit still reports invalid syntax.
    if (n > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
    } else {
      n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (overflow) return NumError("ParseInt", text, "value out of range");
  // Negating in unsigned arithmetic lets n = 128 with bits 8 yield -128 without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

base::Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A second sign ("+-1") is not a number; from_chars would take "-1".
  if (s.empty() || (text.front() == '+' && s.front() == '-')) {
    return NumError("ParseFloat", text, "invalid syntax");
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text, as in "1.5x", is refused because from_chars must consume the whole string.
  if (end != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return NumError("ParseFloat", text, "invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `v` alone out of range; strtod tells overflow
    // (infinite) from underflow (tends to zero, which is accepted).
    const std::string copy(s);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return NumError("ParseFloat", text, "value out of range");
  }
  return v;
}

// Only bare LF lines are skipped at the front, and line numbers count from the first line kept.
// Empty text yields one empty field; "a," yields "a" and an empty field.
base::Result<std::vector<std::string>> ReadCSVRecord(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == '\n') ++i;  // leading empty lines are skipped
  int line = 1;
  std::size_t line_start = i;
  while (true) {
    std::string field;
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = text[i];
        if (c == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        field += c;
        ++i;
        // A line end inside quotes stays in the field and restarts the column count.
        if (c == '\n') {
          ++line;
          line_start = i;
        }
      }
      if (!closed) return CSVError(line, i - line_start + 1, kBadQuote);
      fields.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // Only a comma, the end, LF or CRLF may follow a closing quote; for "a"b the error points at
      // b, column 4.
      if (i == n || text[i] == '\n' || text.substr(i, 2) == "\r\n") break;
      return CSVError(line, i - line_start + 1, kBadQuote);
    }
    const std::size_t end = std::min(text.find_first_of(",\n", i), n);
    std::string_view raw = text.substr(i, end - i);
    if (end < n && text[end] == '\n' && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (const auto q = raw.find('"'); q != std::string_view::npos) {
      return CSVError(line, i + q - line_start + 1, kBareQuote);
    }
    fields.emplace_back(raw);
    if (end < n && text[end] == ',') {
      i = end + 1;
      continue;
    }
    // A line end or the end of text ends the record; later lines are left unread.
    break;
  }
  return fields;
}

// Quotes inside a quoted field are doubled, so a"b is written "a""b". An empty vector yields the
// same empty string as one empty field.
std::string WriteCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Two rows of the table are kept; after each swap prev holds the newest row, so the answer is read
// from prev. Both words are lowercased first: "HLEP" against "help" costs 2, and an empty word
// gives the other's length.
int LevenshteinFold(std::string_view a_in, std::string_view b_in) {
  const std::string a = base::ToLowerASCII(a_in);
  const std::string b = base::ToLowerASCII(b_in);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace quodra::platform::cli
