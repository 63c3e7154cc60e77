/*
 * Maps the declared-type tree onto typed-value library types, then uses that mapping to check,
 * convert and describe values; it also holds two text readers. ConvertToValueType is the hub.
 * ValidateValue, ValidateHiddenValue (through CheckConvertible) and ConvertValue each convert the
 * constraint first and then ask cty::Convert, and all three let a null or any constraint through
 * untouched. ParseTypeConstraint recurses through the list(, map( and set( wrappers.
 * ParseStringToValue tries bool words, then a 64-bit integer, then a float checked by a small
 * scanner, and finally a plain string. Nothing is kept between calls.
 */
#include "hcl/type_constraint.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/cty/convert.h"
#include "platform/cty/json.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;

// The trailing return covers a value cast into the enum outside its nine named kinds, which no
// case matches.
std::string_view String(VariableType t) {
  switch (t) {
    case VariableType::Any: return "any";
    case VariableType::String: return "string";
    case VariableType::Number: return "number";
    case VariableType::Bool: return "bool";
    case VariableType::List: return "list";
    case VariableType::Map: return "map";
    case VariableType::Object: return "object";
    case VariableType::Tuple: return "tuple";
    case VariableType::Set: return "set";
  }
  return "unknown";
}

// Recurses once per nesting level. A null child anywhere (an absent element type, attribute or
// tuple slot) becomes the dynamic type, so a list with no element constraint converts to a list of
// any.
Result<cty::Type> TypeConverter::ConvertToValueType(const TypeConstraint* c) const {
  if (c == nullptr) return cty::Type::Dynamic();
  // Shared by list, map and set: it converts ElementType and wraps any failure with the
  // collection's word, so a bad map element reads "failed to convert map element type: ...".
  auto element = [&](std::string_view what) -> Result<cty::Type> {
    auto t = ConvertToValueType(c->ElementType.get());
    if (!t.ok()) return Error::Wrapf(t.error(), "failed to convert {} element type", what);
    return t;
  };
  switch (c->Type) {
    case VariableType::Any: return cty::Type::Dynamic();
    case VariableType::String: return cty::Type::String();
    case VariableType::Number: return cty::Type::Number();
    case VariableType::Bool: return cty::Type::Bool();
    case VariableType::List: {
      QUODRA_ASSIGN_OR_RETURN(auto e, element("list"));
      return cty::Type::List(e);
    }
    case VariableType::Map: {
      QUODRA_ASSIGN_OR_RETURN(auto e, element("map"));
      return cty::Type::Map(e);
    }
    case VariableType::Set: {
      QUODRA_ASSIGN_OR_RETURN(auto e, element("set"));
      return cty::Type::Set(e);
    }
    case VariableType::Object: {
      // Attributes are walked in the std::map's key order, so the object type receives them sorted
      // by name; the first failing attribute ends the conversion.
      std::vector<std::pair<std::string, cty::Type>> attrs;
      for (const auto& [name, sub] : c->Attributes) {
        auto t = ConvertToValueType(sub.get());
        if (!t.ok()) return Error::Wrapf(t.error(), "failed to convert object attribute {} type", name);
        attrs.emplace_back(name, std::move(t).value());
      }
      return cty::Type::Object(std::move(attrs));
    }
    case VariableType::Tuple: {
      std::vector<cty::Type> elems;
      for (std::size_t i = 0; i < c->Elements.size(); ++i) {
        auto t = ConvertToValueType(c->Elements[i].get());
        if (!t.ok()) return Error::Wrapf(t.error(), "failed to convert tuple element {} type", i);
        elems.push_back(std::move(t).value());
      }
      return cty::Type::Tuple(std::move(elems));
    }
  }
  return Error::Format("unsupported type: {}", String(c->Type));
}

namespace {

// Whether `v` converts to `c`'s type; a refusal reads "<subject> is not
// compatible with type <kind>: <reason>".
Error CheckConvertible(const TypeConverter& converter, const cty::Value& v, const TypeConstraint* c,
                       const std::string& subject) {
  // A default Error is the passing result; null and any return it before any type is built.
  if (c == nullptr || c->Type == VariableType::Any) return Error();
  auto t = converter.ConvertToValueType(c);
  if (!t.ok()) return Error::Wrap(t.error(), "failed to convert type constraint");
  // Only whether the conversion succeeds matters; the converted value is dropped.
  auto converted = cty::Convert(v, t.value());
  if (!converted.ok()) {
    return Error::Wrapf(converted.error(), "{} is not compatible with type {}", subject, String(c->Type));
  }
  return Error();
}

// The value as a message shows it: its JSON text on one line ("abc" in
// quotes, lists in brackets, objects in braces), cut short when long, or
// its type where it has no JSON text (an unknown value).
std::string Describe(const cty::Value& v) {
  static constexpr std::size_t kMaxShown = 80;
  // A partly unknown value cannot be marshalled, so it takes the same "of type ..." path as a
  // marshal failure.
  auto json = v.IsWhollyKnown() ? cty::MarshalJSON(v) : base::Result<std::string>(Error::New("unknown"));
  if (!json.ok()) return fmt::format("of type {}", v.type().FriendlyName());
  std::string text = std::move(json).value();
  if (text.size() > kMaxShown) {
    // When the byte at cut is a UTF-8 continuation byte (10xxxxxx), cut moves back until that byte
    // starts a character, so the kept prefix never splits a multi-byte character; an 81-byte text
    // keeps at most 80 bytes plus "...".
    std::size_t cut = kMaxShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    text = text.substr(0, cut) + "...";
  }
  return text;
}

}  // namespace

Error TypeConverter::ValidateValue(const cty::Value& v, const TypeConstraint* c) const {
  // Checked here as well so that Describe, which marshals the whole value, runs only when a check
  // will actually happen.
  if (c == nullptr || c->Type == VariableType::Any) return Error();
  return CheckConvertible(*this, v, c, fmt::format("value {}", Describe(v)));
}

Error TypeConverter::ValidateHiddenValue(const cty::Value& v, const TypeConstraint* c,
                                         std::string_view subject) const {
  return CheckConvertible(*this, v, c, std::string(subject));
}

Result<cty::Value> TypeConverter::ConvertValue(const cty::Value& v, const TypeConstraint* c) const {
  if (c == nullptr || c->Type == VariableType::Any) return v;
  auto t = ConvertToValueType(c);
  if (!t.ok()) return Error::Wrap(t.error(), "failed to convert type constraint");
  auto converted = cty::Convert(v, t.value());
  if (!converted.ok()) return Error::Wrapf(converted.error(), "failed to convert value to type {}", String(c->Type));
  return converted;
}

Result<TypeConstraintPtr> TypeConverter::ParseTypeConstraint(std::string_view text) const {
  auto simple = [](VariableType t) {
    auto c = std::make_shared<TypeConstraint>();
    c->Type = t;
    return TypeConstraintPtr(c);
  };
  auto collection = [&](VariableType t, TypeConstraintPtr element) {
    auto c = std::make_shared<TypeConstraint>();
    c->Type = t;
    // A missing element becomes an explicit any constraint, so "list" and "list(any)" build the
    // same tree.
    c->ElementType = element ? std::move(element) : simple(VariableType::Any);
    return TypeConstraintPtr(c);
  };
  if (text == "any") return simple(VariableType::Any);
  if (text == "string") return simple(VariableType::String);
  if (text == "number") return simple(VariableType::Number);
  if (text == "bool") return simple(VariableType::Bool);
  if (text == "list") return collection(VariableType::List, nullptr);
  if (text == "map") return collection(VariableType::Map, nullptr);
  if (text == "set") return collection(VariableType::Set, nullptr);

  struct Wrapper {
    std::string_view prefix;
    VariableType type;
    std::string_view what;
  };
  static constexpr Wrapper kWrappers[] = {
      {"list(", VariableType::List, "list"},
      {"map(", VariableType::Map, "map"},
      {"set(", VariableType::Set, "set"},
  };
  for (const auto& w : kWrappers) {
    // The length test needs something after the prefix, and the closing parenthesis must be last.
    // "list(map(number))" strips to "map(number)" and recurses, while "list()" recurses on an
    // empty text and fails as unsupported.
    if (text.size() > w.prefix.size() && text.starts_with(w.prefix) && text.ends_with(')')) {
      auto inner = text.substr(w.prefix.size(), text.size() - w.prefix.size() - 1);
      auto element = ParseTypeConstraint(inner);
      if (!element.ok()) return Error::Wrapf(element.error(), "failed to parse {} element type", w.what);
      return collection(w.type, std::move(element).value());
    }
  }
  return Error::Format("unsupported type string: {}", text);
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII-only case-insensitive comparison, used for the infinity words; bytes outside A-Z compare
// as they are.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Digits (of the given class) with at most one point, at least one digit.
std::size_t ScanMantissa(std::string_view s, std::size_t i, bool hex, bool& any) {
  // The first point joins the mantissa and a second one ends the scan; `any` reports whether a
  // digit was seen, so "." alone is rejected by the caller.
  bool point = false;
  any = false;
  while (i < s.size()) {
    if (s[i] == '.' && !point) {
      point = true;
    } else if (hex ? IsHexDigit(s[i]) : IsDigit(s[i])) {
      any = true;
    } else {
      break;
    }
    ++i;
  }
  return i;
}

// An exponent marker, optional sign, at least one decimal digit.
std::size_t ScanExponent(std::string_view s, std::size_t i, bool& ok) {
  ok = false;
  // `i` enters on the e or p marker; ok stays false for "1e" or "1e+" because no digit follows.
  ++i;  // the marker
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  ok = i > start;
  return i;
}

// Whether `s` is a floating-point text: an optional sign, then a decimal
// mantissa with an optional e exponent, or 0x with a hexadecimal mantissa
// and a mandatory p exponent.
bool IsFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  bool digits = false;
  i = ScanMantissa(s, i, hex, digits);
  if (!digits) return false;
  // Ending right after the mantissa is valid only for decimal text: "1.5" passes, and "0x1.8"
  // fails for lacking its p exponent.
  if (i == s.size()) return !hex;
  char marker = s[i];
  bool ok = false;
  if (hex ? (marker == 'p' || marker == 'P') : (marker == 'e' || marker == 'E')) {
    i = ScanExponent(s, i, ok);
  }
  // A marker of the wrong kind (e in hex, p in decimal) leaves ok false, and any text after the
  // exponent fails the length test.
  return ok && i == s.size();
}

}  // namespace

cty::Value TypeConverter::ParseStringToValue(std::string_view text) const {
  // The bool words are tested before numbers, so "1" and "0" become true and false rather than
  // integers.
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == w) return cty::Value::True();
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == w) return cty::Value::False();
  }

  // An optional sign, then the rest.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }

  // A decimal integer in the signed 64-bit range.
  if (!body.empty() && std::all_of(body.begin(), body.end(), IsDigit)) {
    // Leading zeros are accepted ("007" gives 7). A value too large for int64, such as
    // "9223372036854775808", fails from_chars and falls through to the floating-point branch.
    std::string digits = negative ? "-" + std::string(body) : std::string(body);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return cty::Value::IntVal(v);
  }

  // A finite floating-point text, or an infinity word.
  if (EqualsFold(body, "inf") || EqualsFold(body, "infinity")) {
    return cty::Value::NumberVal(cty::Number::Infinity(negative));
  }
  // The syntax is checked on the full text with its sign, so strtod only sees forms the scanner
  // accepted: "0x1p3" reads as 8 and "1.5e3" as 1500.
  if (IsFloatSyntax(text)) {
    // strtod needs a terminated string, which a string_view does not provide; errno is cleared so
    // ERANGE reflects only this call.
    std::string copy(text);
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(copy.c_str(), &end);
    // Only an infinite ERANGE result is rejected, so "1e400" stays a string. An underflow such as
    // "1e-400" yields a finite value and becomes a number.
    bool overflow = errno == ERANGE && std::isinf(d);
    if (end == copy.c_str() + copy.size() && !overflow && std::isfinite(d)) {
      return cty::Value::NumberVal(cty::Number::FromDouble(d));
    }
  }
  return cty::Value::StringVal(text);
}

}  // namespace quodra::hcl
