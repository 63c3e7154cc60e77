/*
 * Turns values, strings and doubles into Go-style text. ShortestDecimal reduces a double to its
 * shortest round-trip digits and a point position. ExponentForm and PlainForm lay those digits
 * out, and FormatFloatG and FormatFloatJSON choose between the two by the decimal exponent or the
 * magnitude. Quote walks the input rune by rune through DecodeRune and escapes what is not
 * printable. AppendValue recurses through lists and maps and prints doubles with FormatFloatG.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <unicode/uchar.h>

#include "base/strings.h"

namespace quodra::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The shortest decimal digits that read back as `d` (finite, non-negative):
// the digits without a point and the position of the point relative to
// their start (value = 0.DIGITS * 10^point).
struct Decimal {
  std::string digits;
  int point = 0;
};

// Without a precision, std::to_chars gives the shortest digits that round-trip. For example,
// 1234.5 gives "1.2345e+03", so the digits are "12345" and the point is 3 + 1 = 4. Zero gives
// "0e+00", so the digits are "0" and the point is 1.
Decimal ShortestDecimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  // text is "D[.DDD]e[+-]XX".
  const std::size_t e = text.find('e');
  Decimal out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exp = text.substr(e + 1);
  // std::from_chars does not accept a leading '+', so it is stripped; a '-' is parsed as part of
  // the exponent.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  out.point = exponent + 1;
  // Zero is a single "0" digit; keep its point at 1 so it prints as "0".
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// d.ddde±XX with at least two exponent digits.
std::string ExponentForm(bool neg, const Decimal& dec) {
  std::string out;
  if (neg) out += '-';
  out += dec.digits[0];
  if (dec.digits.size() > 1) {
    out += '.';
    out.append(dec.digits, 1);
  }
  // Digits "12345" with point 4 give "1.2345e+03". Zero's exponent is forced to 0, so it prints
  // "0e+00".
  int exp = dec.digits == "0" ? 0 : dec.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Plain decimal form with exactly the digits needed.
std::string PlainForm(bool neg, const Decimal& dec) {
  std::string out;
  if (neg) out += '-';
  const int nd = static_cast<int>(dec.digits.size());
  // Three layouts. Digits "1" with point -3 give "0.0001". Digits "123" with point 6 give
  // "123000". Digits "125" with point 2 give "12.5".
  if (dec.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dec.point), '0');
    out += dec.digits;
    return out;
  }
  if (dec.point >= nd) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(dec.point - nd), '0');
    return out;
  }
  out.append(dec.digits, 0, static_cast<std::size_t>(dec.point));
  out += '.';
  out.append(dec.digits, static_cast<std::size_t>(dec.point));
  return out;
}

// Printable as Go defines it: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  // ICU's general category, turned into a one-bit mask, is tested against the five accepted
  // category groups at once.
  const std::uint32_t mask = U_MASK(u_charType(static_cast<UChar32>(r)));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Emits exactly `digits` nibbles, most significant first. Bits above them are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void AppendValue(std::string& out, const Value& v);

void AppendList(std::string& out, const Value::List& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, list[i]);
  }
  out += ']';
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "<nil>";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::Uint:
      out += std::to_string(v.as_uint());
      return;
    case Value::Kind::Double:
      out += FormatFloatG(v.as_double());
      return;
    case Value::Kind::String:
      out += v.as_string();
      return;
    case Value::Kind::Bytes: {
      out += '[';
      const auto& bytes = v.as_bytes();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(bytes[i]);
      }
      out += ']';
      return;
    }
    case Value::Kind::List:
      AppendList(out, v.as_list());
      return;
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : v.as_map()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValue(out, member);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string FormatValue(const Error& e) { return e ? e.message() : "<nil>"; }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    int width;
    const char32_t r = DecodeRune(s, width);
    // U+FFFD with width 1 is taken as a byte that is not valid UTF-8 and is escaped on its own. A
    // U+FFFD actually present in the input decodes with a greater width and is handled like any
    // other rune.
    if (r == 0xFFFD && width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(static_cast<std::size_t>(width));
    // The quote and the backslash are printable, so they must be caught before the IsPrint test.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control bytes and DEL take the two-digit form. Other unprintable runes take four hex
        // digits below 0x10000 and eight above.
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatFloatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const bool neg = std::signbit(d);
  const Decimal dec = ShortestDecimal(std::fabs(d));
  const int exp = dec.point - 1;
  // 1e6 has digits "1" and point 7, so its exponent is 6 and it prints "1e+06". 123456 has
  // exponent 5 and stays plain. Zero always takes the plain form and prints "0".
  if (dec.digits != "0" && (exp < -4 || exp >= 6)) return ExponentForm(neg, dec);
  return PlainForm(neg, dec);
}

std::string FormatFloatJSON(double d) {
  if (!std::isfinite(d)) return "null";
  const bool neg = std::signbit(d);
  const double abs = std::fabs(d);
  const Decimal dec = ShortestDecimal(abs);
  // The thresholds test the magnitude itself rather than the exponent.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string out = ExponentForm(neg, dec);
    // "e-07" reads "e-7"; positive exponents are two digits already.
    const std::size_t n = out.size();
    // "1e-07" has n = 5, with 'e', '-' and '0' at positions 1 to 3, so erasing position 3 gives
    // "1e-7". A three-digit exponent fails the 'e' test and is left as it is.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
    return out;
  }
  return PlainForm(neg, dec);
}

}  // namespace quodra::base
