/*
 * Implements timestamp, formatdate, timeadd and timecmp over RFC 3339 texts that
 * base::ParseRFC3339 parses and FormatTimeLayout writes. Every function except timestamp returns a
 * null of its result type when any argument is null. Each timestamp argument goes through
 * ParseTimestamp, so a parse error names the argument it came from. timeadd carries seconds and
 * nanoseconds itself in AddDuration, and formatdate takes its zone name from the input text and
 * the local zone.
 */
#include "hcl/functions/datetime.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "hcl/functions/params.h"
#include "hcl/functions/time_layout.h"

namespace quodra::hcl::functions {

namespace {

// Reference-moment layouts for FormatTimeLayout. timeadd picks the Micro form only when the sum
// has a fractional second, so whole-second results keep the short form.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kRFC3339Micro = "2006-01-02T15:04:05.000000Z07:00";
// The reference moment in Unix seconds: as a layout it asks for Unix time.
constexpr std::string_view kUnixLayout = "1136239445";
constexpr std::int64_t kNanosPerSecond = 1000000000;

// The zone name a timestamp text carries for the "MST" element: UTC for a
// "Z" timestamp, the local zone's abbreviation where the local zone has the
// timestamp's offset at that moment, and none (the numeric offset) otherwise.
std::string ZoneName(std::string_view text, const base::Time& t) {
  // A trailing Z means the text itself said UTC, so the local zone is not consulted for it.
  if (!text.empty() && text.back() == 'Z') return "UTC";
  const auto seconds = static_cast<std::time_t>(t.unixSeconds);
  std::tm tm{};
  // tm_gmtoff and tm_zone are platform extensions of struct tm. The abbreviation is used only when
  // the local offset at that instant equals the text's offset, e.g. a +01:00 timestamp on a host
  // whose zone is then +01:00.
  if (localtime_r(&seconds, &tm) != nullptr && tm.tm_gmtoff == t.offsetSeconds && tm.tm_zone != nullptr) {
    return tm.tm_zone;
  }
  return "";
}

// Wraps the parse error in the caller's message, so timecmp can say which of its two arguments was
// malformed.
base::Result<base::Time> ParseTimestamp(const Value& v, std::string_view failure) {
  auto t = base::ParseRFC3339(v.AsString());
  if (!t.ok()) return Error::Wrap(t.error(), failure);
  return t;
}

base::Time AddDuration(base::Time t, std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  std::int64_t seconds = n / kNanosPerSecond;
  std::int64_t nanos = t.nanos + n % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  t.unixSeconds += seconds;
  t.nanos = static_cast<std::int32_t>(nanos);
  return t;
}

}  // namespace

cty::Function createTimestampFunc() {
  return MakeFunction("Returns the current time in UTC as RFC 3339 text.", {}, std::nullopt, Type::String(),
                      [](const Args&, const Type&) -> Outcome<Value> {
                        // The zone name is fixed to "UTC" for any "MST" element of the layout.
                        return Value::StringVal(FormatTimeLayout(base::Time::NowUTC(), kRFC3339, "UTC"));
                      });
}

cty::Function createFormatDateFunc() {
  return MakeFunction(
      "Writes a timestamp in a reference-moment layout.",
      {Param("format", Type::String(), kAcceptsNull), Param("timestamp", Type::String(), kAcceptsNull)}, std::nullopt,
      Type::String(), [](const Args& args, const Type&) -> Outcome<Value> {
        // kAcceptsNull lets nulls reach the body, and a null in either argument yields a null
        // string rather than an error.
        if (args[0].IsNull() || args[1].IsNull()) return Value::Null(Type::String());
        auto t = ParseTimestamp(args[1], "invalid timestamp format");
        if (!t.ok()) return t.error();
        const std::string& layout = args[0].AsString();
        // Only a layout equal to kUnixLayout as a whole takes this path, which gives the whole
        // seconds as decimal text. A layout that merely contains it goes to FormatTimeLayout.
        if (layout == kUnixLayout) return Value::StringVal(std::to_string(t.value().unixSeconds));
        return Value::StringVal(FormatTimeLayout(t.value(), layout, ZoneName(args[1].AsString(), t.value())));
      });
}

cty::Function createTimeAddFunc() {
  return MakeFunction(
      "Adds a duration to a timestamp.",
      {Param("timestamp", Type::String(), kAcceptsNull), Param("duration", Type::String(), kAcceptsNull)},
      std::nullopt, Type::String(), [](const Args& args, const Type&) -> Outcome<Value> {
        if (args[0].IsNull() || args[1].IsNull()) return Value::Null(Type::String());
        auto t = ParseTimestamp(args[0], "invalid timestamp format");
        if (!t.ok()) return t.error();
        auto d = base::ParseDuration(args[1].AsString());
        if (!d.ok()) return Error::Wrap(d.error(), "invalid duration format");
        const base::Time sum = AddDuration(t.value(), d.value());
        // The empty zone name asks for no abbreviation, leaving the numeric offset carried by the
        // input.
        return Value::StringVal(FormatTimeLayout(sum, sum.nanos != 0 ? kRFC3339Micro : kRFC3339, ""));
      });
}

cty::Function createTimeCmpFunc() {
  return MakeFunction(
      "Compares two timestamps: -1 when the first is earlier, 1 when later, 0 when the same instant.",
      {Param("timestamp1", Type::String(), kAcceptsNull), Param("timestamp2", Type::String(), kAcceptsNull)},
      std::nullopt, Type::Number(), [](const Args& args, const Type&) -> Outcome<Value> {
        if (args[0].IsNull() || args[1].IsNull()) return Value::Null(Type::Number());
        auto a = ParseTimestamp(args[0], "invalid timestamp1 format");
        if (!a.ok()) return a.error();
        auto b = ParseTimestamp(args[1], "invalid timestamp2 format");
        if (!b.ok()) return b.error();
        // Both orders are tested with base::Time's operator<, so 0 results only when neither is
        // less than the other.
        if (a.value() < b.value()) return Value::IntVal(-1);
        if (b.value() < a.value()) return Value::IntVal(1);
        return Value::IntVal(0);
      });
}

}  // namespace quodra::hcl::functions
