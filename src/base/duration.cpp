/*
 * Converts durations to and from Go-style text. FormatDuration fills a fixed buffer backwards from
 * its end, with FormatFraction and FormatInt writing digits right to left. ParseDuration reads
 * number-and-unit pairs and adds them up as unsigned nanoseconds, checked against kLimit so that
 * the most negative int64 can still be reached. QuoteForError and UnitNanos serve the parser
 * alone.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace quodra::base {

namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// 2^63 is the size of the most negative int64, so a negative total may reach it; a positive total
// must stay at least one below.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Writes the `prec` fractional digits of v (v / 10^prec) before position w of
// buf, without trailing zeros and without the point when all are zero.
// Returns the new start and v / 10^prec.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // print turns true at the first non-zero digit from the right, which drops trailing zeros; with
  // v=1500 and prec=3 it writes ".5" and leaves v=1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Quotes text for duration errors: control and non-ASCII bytes as \xNN,
// '"' and '\' escaped.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // Both micro signs are matched as their UTF-8 bytes.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  // 0 means an unknown unit; no real unit is zero nanoseconds.
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Two's complement negation in unsigned arithmetic: -2^63 gives 2^63 with no signed overflow.
  if (neg) u = ~u + 1;
  if (u < kSecond) {
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two UTF-8 bytes go in reverse order, because buf fills from its end.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // After the nine fraction digits, u holds whole seconds: 3723.5e9 ns gives ".5", then
    // 3723%60=3 gives "3.5s", 62%60=2 gives "2m", and 1 gives "1h", making "1h2m3.5s".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Seconds are printed even when they are zero, so 600 s gives "10m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::New("time: invalid duration " + QuoteForError(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "-0" and "+0" also parse to zero.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // The integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // The first check stops v*10 from wrapping a uint64; the second caps v at 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond 63 bits of precision are consumed and ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        // After an overflow the remaining digits are read but not kept; scale counts only the kept
        // digits, so f/scale stays the fraction's value.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs a digit on at least one side of the point, so "." or ".5" alone with no
    // integer part is judged by post.
    if (!pre && !post) return invalid();
    // The unit.
    std::size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    // The unit runs up to the next digit or point, so "1hx2m" has the unit "hx" and fails as
    // unknown.
    if (k == 0) return Error::New("time: missing unit in duration " + QuoteForError(orig));
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return Error::New("time: unknown unit " + QuoteForError(unitText) + " in duration " +
                        QuoteForError(orig));
    }
    // Division checks that v*unit stays at or below 2^63 before multiplying.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      // The fraction can push v over the limit, as in 2562047.99999h.
      if (v > kLimit) return invalid();
    }
    // Written as a subtraction so that the check itself cannot overflow.
    if (v > kLimit - total) return invalid();
    total += v;
  }
  if (neg) {
    // Negated in unsigned arithmetic, so a total of 2^63 becomes the int64 minimum.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  // A positive total must fit an int64, at most 2^63-1.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace quodra::base
