/*
 * Builds the expression functions that convert values between kinds and name their types, together
 * with the number parsing exported as ParseNumberText. Text becomes a number first as a plain
 * decimal int64. Failing that, it is read as a float: inf and infinity are accepted in any letter
 * case, underscore placement is checked, underscores are stripped, and the remaining syntax is
 * validated here before strtod_l in the C locale reads it. Each conversion switches on the
 * argument's type kind and returns values already of the target kind unchanged. Unsupported kinds
 * get the shared cannot-convert message.
 */
#include "hcl/functions/conversion.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"
#include "hcl/functions/params.h"
#include "platform/cty/json.h"

namespace quodra::hcl::functions {

using cty::Number;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII-only lower-casing, which is enough for the prefixes, exponent letters and words compared
// in this file.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Without leading and trailing white space as Unicode defines it.
std::string_view TrimUnicodeSpace(std::string_view s) {
  // Leading runes are decoded one at a time. A decoded size of 0 stops the trim.
  while (!s.empty()) {
    int size = 0;
    char32_t r = base::DecodeRune(s, size);
    if (size == 0 || !u_isUWhiteSpace(static_cast<UChar32>(r))) break;
    s.remove_prefix(static_cast<std::size_t>(size));
  }
  while (!s.empty()) {
    // Find the start of the last UTF-8 sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    int size = 0;
    char32_t r = base::DecodeRune(s.substr(start), size);
    // Only a rune that decodes exactly to the end counts. A broken tail stops the trim instead of
    // losing bytes.
    if (start + static_cast<std::size_t>(size) != s.size() || !u_isUWhiteSpace(static_cast<UChar32>(r))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  // The sign is dropped first, so "-1_000" is judged on its digits alone.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_ff" is accepted while "_1" and "1__0" fail.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    // Outside hex, letters are not digits, so "1_e5" fails: the e follows an underscore.
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore directly before a non-digit fails, as in "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails.
  return saw != '_';
}

// Digits of `isDigit` with at most one point, at least one digit; returns
// the position after them.
template <typename IsDigitFn>
std::size_t ScanMantissa(std::string_view s, std::size_t i, IsDigitFn isDigit, bool& any) {
  bool point = false;
  for (; i < s.size(); ++i) {
    // any records whether a digit was seen, so a lone "." is refused by the callers.
    if (isDigit(s[i])) {
      any = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  return i;
}

std::size_t ScanExponent(std::string_view s, std::size_t i, bool& ok) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // At least one exponent digit is needed after the optional sign, so "1e" and "1e+" fail.
  ok = i > digits;
  return i;
}

// Whether `s` (underscores removed) is a decimal or hexadecimal float.
bool IsFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool any = false;
  if (s.size() >= i + 2 && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    i = ScanMantissa(s, i + 2, IsHexDigit, any);
    // A hex float needs the p exponent: "0x1.8p1" is 3, but "0x10" without p is not float syntax
    // here.
    if (!any || i >= s.size() || Lower(s[i]) != 'p') return false;  // a hex mantissa needs a p exponent
    bool ok = false;
    i = ScanExponent(s, i + 1, ok);
    return ok && i == s.size();
  }
  i = ScanMantissa(s, i, IsDigit, any);
  if (!any) return false;
  // The decimal exponent is optional, so "1.5", ".5", "5." and "1e3" all pass.
  if (i < s.size() && Lower(s[i]) == 'e') {
    bool ok = false;
    i = ScanExponent(s, i + 1, ok);
    if (!ok) return false;
  }
  return i == s.size();
}

std::optional<double> ParseDouble(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity words are matched before any other check, with an optional sign and in any letter
  // case, so "-INF" gives negative infinity. "nan" fails the syntax check below.
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // Underscores are checked on the signed text, before they are stripped.
  if (s.find('_') != std::string_view::npos && !UnderscoresOK(s)) return std::nullopt;
  std::string clean;
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // Checking the syntax here keeps strtod from reading forms this parser does not accept, such as
  // nan or leading white space.
  if (!IsFloatSyntax(clean)) return std::nullopt;
  // strtod in the C locale rounds correctly and reads hexadecimal floats;
  // out-of-range results are refused, underflow to zero is kept.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // errno must be cleared first because strtod sets it only on range errors.
  errno = 0;
  char* end = nullptr;
  const double d = strtod_l(clean.c_str(), &end, cLocale);
  // The parse must reach the end of the checked text; stopping earlier means strtod read less than
  // the syntax allowed.
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A lone sign has no digits and is refused.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
  }
  // A minus sign is passed on to from_chars, which reads it. A plus sign is dropped because
  // from_chars does not accept one, so "+42" is parsed as "42".
  std::string_view text = (!s.empty() && s[0] == '-') ? s : digits;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out-of-range text fails here and falls through to the float path, so "9223372036854775808"
  // becomes a double.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Error CannotConvert(const Type& from, const char* to) {
  return Error::Format("cannot convert {} to {}", from.FriendlyName(), to);
}

}  // namespace

std::optional<Number> ParseNumberText(std::string_view text) {
  // Integers are tried first, so "10" stays exact as an int64 instead of passing through a double.
  if (auto i = ParseInt64(text)) return Number::FromInt64(*i);
  if (auto d = ParseDouble(text)) return Number::FromDouble(*d);
  return std::nullopt;
}

cty::Function createToStringFunc() {
  return MakeFunction(
      "Converts a value to a string.", {Param("value", Type::Dynamic())}, std::nullopt, Type::String(),
      [](const Args& args, const Type&) -> Outcome<Value> {
        const Value& v = args[0];
        const Type& t = v.type();
        switch (t.kind()) {
          case Type::Kind::kString:
            return v;
          case Type::Kind::kNumber: {
            const Number& n = v.AsNumber();
            // Integers print exactly; other numbers go through FormatFloatG on their double value.
            if (n.IsInteger()) return Value::StringVal(n.ToString());
            return Value::StringVal(base::FormatFloatG(n.ToDouble()));
          }
          case Type::Kind::kBool:
            return Value::StringVal(v.AsBool() ? "true" : "false");
          case Type::Kind::kList:
          case Type::Kind::kMap:
          case Type::Kind::kObject: {
            // JSON cannot be built from a partly unknown value, so the resulting string stays
            // unknown.
            if (!v.IsWhollyKnown()) return Value::Unknown(Type::String());
            auto json = cty::MarshalJSON(v);
            // A marshalling failure is reported as the cannot-convert error rather than the JSON
            // error.
            if (!json.ok()) return CannotConvert(t, "string");
            return Value::StringVal(json.value());
          }
          // Sets and any other kinds not listed end here.
          default:
            return CannotConvert(t, "string");
        }
      });
}

cty::Function createToNumberFunc() {
  return MakeFunction("Converts a value to a number.", {Param("value", Type::Dynamic())}, std::nullopt,
                      Type::Number(), [](const Args& args, const Type&) -> Outcome<Value> {
                        const Value& v = args[0];
                        switch (v.type().kind()) {
                          case Type::Kind::kNumber:
                            return v;
                          case Type::Kind::kString: {
                            // White space is trimmed first, so " 42\n" converts, and the error
                            // quotes the trimmed text.
                            const std::string_view text = TrimUnicodeSpace(v.AsString());
                            if (auto n = ParseNumberText(text)) return Value::NumberVal(*n);
                            return Error::Format("cannot parse {} as number", base::Quote(text));
                          }
                          case Type::Kind::kBool:
                            // true converts to 1 and false to 0.
                            return Value::IntVal(v.AsBool() ? 1 : 0);
                          default:
                            return CannotConvert(v.type(), "number");
                        }
                      });
}

cty::Function createToBoolFunc() {
  return MakeFunction(
      "Converts a value to a bool.", {Param("value", Type::Dynamic())}, std::nullopt, Type::Bool(),
      [](const Args& args, const Type&) -> Outcome<Value> {
        const Value& v = args[0];
        switch (v.type().kind()) {
          case Type::Kind::kBool:
            return v;
          case Type::Kind::kString: {
            // The accepted words are ASCII, so ASCII lower-casing decides.
            const std::string word = base::ToLowerASCII(TrimUnicodeSpace(v.AsString()));
            if (word == "true" || word == "yes" || word == "on" || word == "1") return Value::True();
            // A string that trims to nothing is false, just like "off" or "0".
            if (word == "false" || word == "no" || word == "off" || word == "0" || word.empty()) return Value::False();
            // This error quotes the string as given, untrimmed, unlike the number error.
            return Error::Format("cannot parse {} as boolean", base::Quote(v.AsString()));
          }
          case Type::Kind::kNumber:
            // Any non-zero number is true, negatives and fractions included.
            return Value::BoolVal(v.AsNumber().Sign() != 0);
          case Type::Kind::kList:
          case Type::Kind::kMap:
          case Type::Kind::kSet:
            // Lists, maps and sets are true when non-empty. Objects and other kinds reach the
            // default.
            return Value::BoolVal(v.LengthInt() > 0);
          default:
            return CannotConvert(v.type(), "boolean");
        }
      });
}

cty::Function createToListFunc() {
  return MakeFunction("Converts a value to a list.", {Param("value", Type::Dynamic())}, std::nullopt, Type::Dynamic(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        const Value& v = args[0];
                        const Type& t = v.type();
                        if (t.IsList()) return v;
                        // Sets and tuples become lists of their elements through UniformList.
                        if (t.IsSet() || t.IsTuple()) {
                          const auto& elements = v.AsElements();
                          if (t.IsSet()) {
                            // Unknown elements may merge with others, so the
                            // length is not known yet.
                            for (const auto& e : elements) {
                              // For a set with an unknown element, the list's type is known from
                              // the element type but its value is not.
                              if (!e.IsKnown()) return Value::Unknown(Type::List(t.ElementType()));
                            }
                          }
                          return UniformList(elements);
                        }
                        // Any other value, such as a string or a number, becomes a one-element
                        // list.
                        return Value::ListVal({v});
                      });
}

cty::Function createToMapFunc() {
  return MakeFunction("Converts an object to a map.", {Param("value", Type::Dynamic())}, std::nullopt,
                      Type::Dynamic(), [](const Args& args, const Type&) -> Outcome<Value> {
                        const Value& v = args[0];
                        if (v.type().IsMap()) return v;
                        // An object's attributes become map entries through UniformMap, and its
                        // outcome is returned as it is.
                        if (v.type().IsObject()) return UniformMap(v.AsEntries());
                        return CannotConvert(v.type(), "map");
                      });
}

cty::Function createToSetFunc() {
  return MakeFunction("Converts a value to a set.", {Param("value", Type::Dynamic())}, std::nullopt, Type::Dynamic(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        const Value& v = args[0];
                        const Type& t = v.type();
                        if (t.IsSet()) return v;
                        if (t.IsList() || t.IsTuple()) return UniformSet(v.AsElements());
                        // Any other value becomes a one-element set.
                        return Value::SetVal({v});
                      });
}

cty::Function createTypeFunc() {
  return MakeFunction("Returns the name of a value's type.", {Param("value", Type::Dynamic())}, std::nullopt,
                      Type::String(), [](const Args& args, const Type&) -> Outcome<Value> {
                        // This is the same friendly name the set functions use in their error
                        // messages.
                        return Value::StringVal(args[0].type().FriendlyName());
                      });
}

cty::Function createCanFunc() {
  // Every argument that reaches the implementation is known and not null:
  // nulls fail the call and unknowns give an unknown bool before it runs.
  return MakeFunction("Returns true for every known value.", {Param("expression", Type::Dynamic())}, std::nullopt,
                      Type::Bool(), [](const Args&, const Type&) -> Outcome<Value> { return Value::True(); });
}

}  // namespace quodra::hcl::functions
