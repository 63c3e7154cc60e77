/*
 * Reads typed values from a settings map. Each reader looks up its key and writes `out` only when
 * the value has the matching kind, so defaults survive when a value is absent or of the wrong
 * kind. Alongside these are value checks, percent-encoding for header values, and builders for
 * setting errors.
 */
#include "state/backends/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace quodra::state::backends {

const StateError ErrNotConfigured{"backend not configured", "BACKEND_NOT_CONFIGURED", ""};

void ReadText(const base::Value::Map& settings, std::string_view key, std::string& out,
              bool ignoreEmpty) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->second.is_string()) return;
  // With ignoreEmpty, "" keeps the default instead of clearing it.
  if (ignoreEmpty && it->second.as_string().empty()) return;
  out = it->second.as_string();
}

// Signed integers are taken as they are. Unsigned ones are taken only up to INT64_MAX, so 2^64-1
// keeps `out`. Doubles go to ReadWholeOfFloat, which looks the key up again.
void ReadNumber(const base::Value::Map& settings, std::string_view key, std::int64_t& out) {
  auto it = settings.find(key);
  if (it == settings.end()) return;
  const base::Value& v = it->second;
  if (v.is_int()) {
    out = v.as_int();
  } else if (v.is_uint()) {
    if (v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.as_uint());
    }
  } else if (v.is_double()) {
    ReadWholeOfFloat(settings, key, out);
  }
}

void ReadWholeOfFloat(const base::Value::Map& settings, std::string_view key, std::int64_t& out) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->second.is_double()) return;
  // Truncation toward zero: 3.9 gives 3 and -2.7 gives -2.
  const double t = std::trunc(it->second.as_double());
  // 2^63 is the first double past the int64 range; NaN fails both tests.
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) out = static_cast<std::int64_t>(t);
}

void ReadBool(const base::Value::Map& settings, std::string_view key, bool& out) {
  auto it = settings.find(key);
  if (it != settings.end() && it->second.is_bool()) out = it->second.as_bool();
}

void ReadTextMap(const base::Value::Map& settings, std::string_view key,
                 std::map<std::string, std::string>& out) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->second.is_map()) return;
  // Cleared only when the key holds a map, so an absent key keeps the defaults while a present
  // map, even an empty one, replaces them.
  out.clear();
  for (const auto& [k, v] : it->second.as_map()) {
    if (v.is_string()) out.emplace(k, v.as_string());
  }
}

bool OneOf(const std::vector<std::string>& allowed, const std::string& value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool HeaderValueSafe(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; a bare literal would end at it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Each escaped byte is written as its high nibble then its low nibble in hex: "%" becomes "%25",
// and UTF-8 "é" (C3 A9) becomes "%C3%A9".
std::string MetadataHeaderValue(std::string_view value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

StateError MissingSetting(std::string_view key, std::string_view what) {
  // MissingSetting("bucket", "bucket name") gives "bucket name is required" with code
  // MISSING_BUCKET.
  return StateError{std::string(what) + " is required", "MISSING_" + base::ToUpperASCII(key), ""};
}

StateError InvalidSetting(std::string_view key, const std::vector<std::string>& allowed) {
  // InvalidSetting("acl", {"a", "b"}) gives "invalid acl", code INVALID_ACL, detail "must be one
  // of: a, b".
  return StateError{"invalid " + std::string(key), "INVALID_" + base::ToUpperASCII(key),
                    "must be one of: " + base::Join(allowed, ", ")};
}

}  // namespace quodra::state::backends
