/*
 * Turns loosely typed configuration values into the types that settings need. Each To* function
 * switches on the value's kind and accepts the matching kind directly. For text it falls back to
 * parsing with ParseIntText, ParseBoolText or SplitList. The list and map converters run ToText or
 * a kind check on every member and wrap a member's failure with its index or key, so the first bad
 * member ends the conversion. Kinds that no branch accepts end in Mismatch, which names the wanted
 * kind and the found kind but never the value itself.
 */
#include "config/convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace quodra::config {

using base::Error;
using base::Result;
using base::Value;

namespace {

// Non-digits give 99, which is above every base used here (at most 16). The caller's single `d >=
// base` test therefore rejects foreign characters and also digits too large for the base, such as
// '9' in octal or 'a' in decimal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Both integer kinds share one wording, so a mismatch message does not show whether the value was
// signed or unsigned.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::Int:
    case Value::Kind::Uint: return "an integer";
    case Value::Kind::Double: return "a number";
    case Value::Kind::String: return "text";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::List: return "a list";
    case Value::Kind::Map: return "a map";
  }
  return "a value";
}

Error Mismatch(std::string_view want, const Value& got) {
  return Error::Format("expected {}, got {}", want, KindName(got));
}

// The shortest plain decimal text that reads back as `d`.
std::string DoubleText(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // If the text does not fit the buffer, the six-decimal form of std::to_string is used instead.
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

}  // namespace

std::optional<std::int64_t> ParseIntText(std::string_view text) {
  bool negative = false;
  // The sign is read before the base prefix, so "-0x10" gives -16 while "0x-10" fails at the '-'.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The prefix test needs two characters, so "0" alone stays decimal. A zero followed by anything
  // other than x, o or b, as in "05", also keeps base 10 and keeps the zero as a digit.
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  // This is reached for "", "+", "-" and for a bare prefix such as "0x", so none of them reads as
  // zero.
  if (text.empty()) return std::nullopt;
  // The magnitude may reach 2^63 for the most negative value.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (char c : text) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // The check runs before multiplying, so the unsigned value never wraps: magnitude*base+d stays
    // within limit exactly when magnitude <= (limit-d)/base. For "9223372036854775808" the last
    // step has magnitude 922337203685477580 and d 8. With limit 2^63-1 the bound is
    // 922337203685477579, so it fails. With a leading '-' the limit is 2^63, the bound is
    // 922337203685477580, and it passes.
    if (magnitude > (limit - std::uint64_t(d)) / std::uint64_t(base)) return std::nullopt;
    magnitude = magnitude * std::uint64_t(base) + std::uint64_t(d);
  }
  // 2^63 has no positive int64 form, so negating it would overflow; it maps directly to the
  // minimum instead.
  if (negative) return magnitude == (std::uint64_t{1} << 63)
                           ? std::numeric_limits<std::int64_t>::min()
                           : -std::int64_t(magnitude);
  return std::int64_t(magnitude);
}

std::optional<bool> ParseBoolText(std::string_view text) {
  // Only exact matches count, so "yes", "on" or "true " with a trailing blank all give nullopt.
  if (text == "true" || text == "True" || text == "TRUE" || text == "1") return true;
  if (text == "false" || text == "False" || text == "FALSE" || text == "0") return false;
  return std::nullopt;
}

std::vector<std::string> SplitList(std::string_view text) {
  // Empty text gives no items here, before base::Split is reached.
  if (text.empty()) return {};
  return base::Split(text, ",");
}

Result<bool> ToBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int:
      // Only 0 and 1 convert. A value such as 2 or -1 falls through to "expected a boolean, got an
      // integer".
      if (v.as_int() == 0 || v.as_int() == 1) return v.as_int() == 1;
      break;
    case Value::Kind::Uint:
      if (v.as_uint() <= 1) return v.as_uint() == 1;
      break;
    case Value::Kind::String:
      if (auto b = ParseBoolText(v.as_string())) return *b;
      return Error::Format("{} is not a boolean", base::Quote(v.as_string()));
    default: break;
  }
  return Mismatch("a boolean", v);
}

Result<std::int64_t> ToInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Uint:
      // Unsigned values above 2^63-1 are refused, and the number itself appears in the reason.
      if (v.as_uint() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::int64_t(v.as_uint());
      return Error::Format("{} is out of the integer range", v.as_uint());
    case Value::Kind::Double: {
      double d = v.as_double();
      // 2^63 itself is not representable as int64, hence the strict bound.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
      return Error::Format("{} is not an integer", DoubleText(d));
    }
    case Value::Kind::String:
      if (auto i = ParseIntText(v.as_string())) return *i;
      return Error::Format("{} is not an integer", base::Quote(v.as_string()));
    default: break;
  }
  return Mismatch("an integer", v);
}

Result<std::string> ToText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Uint: return std::to_string(v.as_uint());
    case Value::Kind::Double: return DoubleText(v.as_double());
    // Null becomes the empty text, so an unset scalar reads as "" instead of failing.
    case Value::Kind::Null: return std::string();
    default: break;
  }
  return Mismatch("text", v);
}

Result<std::vector<std::string>> ToTextList(const Value& v) {
  // Text goes through SplitList, so "a,,b" gives three items with an empty middle one, and ""
  // gives none.
  if (v.is_string()) return SplitList(v.as_string());
  if (!v.is_list()) return Mismatch("a list", v);
  std::vector<std::string> out;
  out.reserve(v.as_list().size());
  for (std::size_t i = 0; i < v.as_list().size(); ++i) {
    auto item = ToText(v.as_list()[i]);
    // Indexes count from zero, so a map given as the third item is reported under "item 2".
    if (!item.ok()) return Error::Wrapf(item.error(), "item {}", i);
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::map<std::string, std::string>> ToTextMap(const Value& v) {
  if (!v.is_map()) return Mismatch("a map", v);
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : v.as_map()) {
    auto text = ToText(member);
    // The member's key is added to the reason, never its value.
    if (!text.ok()) return Error::Wrap(text.error(), key);
    out.emplace(key, std::move(*text));
  }
  return out;
}

Result<Value::Map> ToAnyMap(const Value& v) {
  if (!v.is_map()) return Mismatch("a map", v);
  // Members are returned as they are, with no check on their kinds.
  return v.as_map();
}

Result<std::map<std::string, Value::Map>> ToMapOfMaps(const Value& v) {
  if (!v.is_map()) return Mismatch("a map", v);
  std::map<std::string, Value::Map> out;
  for (const auto& [key, member] : v.as_map()) {
    // A null member becomes an empty map instead of an error.
    if (member.is_null()) {
      out.emplace(key, Value::Map{});
      continue;
    }
    if (!member.is_map()) return Error::Wrap(Mismatch("a map", member), key);
    out.emplace(key, member.as_map());
  }
  return out;
}

}  // namespace quodra::config
