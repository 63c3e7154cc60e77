// The "format" function: printf-style verbs over typed values.
//
// A verb is '%', then flags (any of "0#-+ "), a width (digits not starting
// with 0), a precision ('.' and digits), an explicit argument index ("[n]",
// counting from 1) and a letter. Numbers print from their exact binary
// value: whole-number verbs in base 2, 8, 10 or 16, and %e %f %g with
// correctly rounded decimal digits (halfway cases to even), or the shortest
// digits that read back as the same number where %g and %v have no
// precision. Widths and precisions above kMaxPadding are refused.
#include <algorithm>
#include <cmath>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>

#include "base/format.h"
#include "hcl/functions/stdlib_internal.h"
#include "platform/cty/convert.h"
#include "platform/cty/json.h"

namespace quodra::hcl::functions::stdlib_detail {

namespace {

using base::Error;
using boost::multiprecision::cpp_int;
using platform::cty::ArgumentError;
using platform::cty::Number;
using platform::cty::StaticReturnType;

// |x| = mant * 2^exp exactly.
struct Binary {
  cpp_int mant;
  std::int64_t exp = 0;
};

// Splits the plain decimal text of |x| into its digits and the number of
// digits after the point.
void DecimalText(const Number& x, std::string& digits, std::size_t& fractionDigits) {
  std::string text = x.ToString();
  if (!text.empty() && text[0] == '-') text.erase(0, 1);
  std::size_t point = text.find('.');
  fractionDigits = point == std::string::npos ? 0 : text.size() - point - 1;
  if (point != std::string::npos) text.erase(point, 1);
  digits = std::move(text);
}

// x * 2^k, exactly: scaling by a power of two adds no mantissa bits. The
// factor goes in steps that stay inside the range numbers can hold.
Number ScaleByPowerOfTwo(Number x, std::int64_t k) {
  constexpr std::int64_t kStep = 16000;
  while (k != 0) {
    std::int64_t step = std::clamp(k, -kStep, kStep);
    x = Number::Multiply(x, *Number::Parse("1p" + std::to_string(step))).value();
    k -= step;
  }
  return x;
}

// The exact binary value of a finite number. The number is scaled by the
// power of two that makes it an odd whole number, whose decimal text is then
// exact: a whole number below 2^precision has no shorter text that reads
// back as the same number.
Binary ExactBinary(const Number& x) {
  if (x.Sign() == 0) return {};
  Number magnitude = x.Abs();
  if (auto small = magnitude.AsInt64()) return {cpp_int(*small), 0};
  // A whole number below 2^precision already has an exact text.
  if (magnitude.IsInteger() &&
      Number::Compare(magnitude, *Number::Parse("1p" + std::to_string(x.precision()))) < 0) {
    return {cpp_int(magnitude.ToString()), 0};
  }
  // Estimate the binary exponent from the decimal text.
  std::string digits;
  std::size_t fractionDigits = 0;
  DecimalText(magnitude, digits, fractionDigits);
  std::size_t lead = digits.find_first_not_of('0');
  auto decimalExp = static_cast<double>(digits.size() - fractionDigits) - static_cast<double>(lead);
  double leading = std::stod("0." + digits.substr(lead, 17));
  auto log2 = static_cast<std::int64_t>(std::floor((decimalExp + std::log10(leading)) * 3.321928094887362));
  std::int64_t k = static_cast<std::int64_t>(x.precision()) - 1 - log2;
  // Find the smallest k that makes the scaled number whole.
  Number scaled = ScaleByPowerOfTwo(magnitude, k);
  while (scaled.IsInfinity()) scaled = ScaleByPowerOfTwo(magnitude, --k);
  while (!scaled.IsInteger()) scaled = ScaleByPowerOfTwo(magnitude, ++k);
  for (;;) {
    Number smaller = ScaleByPowerOfTwo(magnitude, k - 1);
    if (!smaller.IsInteger()) break;
    scaled = smaller;
    --k;
  }
  return {cpp_int(scaled.ToString()), -k};
}

// A decimal 0.digits * 10^exp: digits without leading or trailing zeros,
// empty for zero (with exp 0).
struct Decimal {
  std::string digits;
  std::int64_t exp = 0;
};

void TrimTrailingZeros(Decimal& d) {
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.exp = 0;
}

Decimal ExactDecimal(const Number& x) {
  Binary b = ExactBinary(x);
  Decimal d;
  if (b.mant == 0) return d;
  if (b.exp >= 0) {
    d.digits = cpp_int(b.mant << static_cast<unsigned>(b.exp)).str();
    d.exp = static_cast<std::int64_t>(d.digits.size());
  } else {
    cpp_int scaled = b.mant * boost::multiprecision::pow(cpp_int(5), static_cast<unsigned>(-b.exp));
    d.digits = scaled.str();
    d.exp = static_cast<std::int64_t>(d.digits.size()) + b.exp;
  }
  TrimTrailingZeros(d);
  return d;
}

// The shortest digits that read back as x.
Decimal ShortestDecimal(const Number& x) {
  std::string digits;
  std::size_t fractionDigits = 0;
  DecimalText(x, digits, fractionDigits);
  Decimal d;
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return d;
  d.exp = static_cast<std::int64_t>(digits.size() - fractionDigits) - static_cast<std::int64_t>(lead);
  d.digits = digits.substr(lead);
  TrimTrailingZeros(d);
  return d;
}

// Rounds to n digits, halfway cases to the even digit.
void RoundDecimal(Decimal& d, std::int64_t n) {
  auto len = static_cast<std::int64_t>(d.digits.size());
  if (n < 0 || n >= len) return;
  auto at = [&](std::int64_t i) { return d.digits[static_cast<std::size_t>(i)]; };
  bool up = (at(n) == '5' && n + 1 == len) ? (n > 0 && (at(n - 1) - '0') % 2 == 1) : at(n) >= '5';
  if (!up) {
    d.digits.resize(static_cast<std::size_t>(n));
    TrimTrailingZeros(d);
    return;
  }
  while (n > 0 && at(n - 1) == '9') --n;
  if (n == 0) {
    d.digits = "1";
    d.exp += 1;
    return;
  }
  d.digits[static_cast<std::size_t>(n - 1)] += 1;
  d.digits.resize(static_cast<std::size_t>(n));
}

char DigitAt(const Decimal& d, std::int64_t i) {
  return i >= 0 && i < static_cast<std::int64_t>(d.digits.size()) ? d.digits[static_cast<std::size_t>(i)] : '0';
}

// d.ddddde+dd
void AppendExponentForm(std::string& out, char e, std::int64_t prec, const Decimal& d) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (prec > 0) {
    out += '.';
    for (std::int64_t i = 1; i <= prec; ++i) out += DigitAt(d, i);
  }
  out += e;
  std::int64_t exp = d.digits.empty() ? 0 : d.exp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// ddddd.ddddd
void AppendPlainForm(std::string& out, std::int64_t prec, const Decimal& d) {
  if (d.exp > 0) {
    for (std::int64_t i = 0; i < d.exp; ++i) out += DigitAt(d, i);
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (std::int64_t i = 0; i < prec; ++i) out += DigitAt(d, d.exp + i);
  }
}

// The number in the form of verb e, E, f, g or G; a negative prec asks for
// the shortest digits. Infinities read "+Inf" and "-Inf".
std::string FloatText(const Number& x, char verb, std::int64_t prec) {
  if (x.IsInfinity()) return x.Sign() < 0 ? "-Inf" : "+Inf";
  std::string out = x.Sign() < 0 ? "-" : "";
  char lower = static_cast<char>(verb | 0x20);
  bool shortest = prec < 0;
  Decimal d;
  if (shortest) {
    d = ShortestDecimal(x);
    auto len = static_cast<std::int64_t>(d.digits.size());
    prec = lower == 'e' ? len - 1 : lower == 'f' ? std::max<std::int64_t>(len - d.exp, 0) : len;
  } else {
    d = ExactDecimal(x);
    if (lower == 'e') {
      RoundDecimal(d, 1 + prec);
    } else if (lower == 'f') {
      RoundDecimal(d, d.exp + prec);
    } else {
      if (prec == 0) prec = 1;
      RoundDecimal(d, prec);
    }
  }
  auto len = static_cast<std::int64_t>(d.digits.size());
  if (lower == 'e') {
    AppendExponentForm(out, verb, prec, d);
  } else if (lower == 'f') {
    AppendPlainForm(out, prec, d);
  } else {
    std::int64_t eprec = prec;
    if (eprec > len && len >= d.exp) eprec = len;
    if (shortest) eprec = 6;
    std::int64_t exp = d.exp - 1;
    if (exp < -4 || exp >= eprec) {
      if (prec > len) prec = len;
      AppendExponentForm(out, verb == 'G' ? 'E' : 'e', prec - 1, d);
    } else {
      if (prec > d.exp) prec = len;
      AppendPlainForm(out, std::max<std::int64_t>(prec - d.exp, 0), d);
    }
  }
  return out;
}

// One verb of a format string.
struct Verb {
  bool sharp = false, zero = false, minus = false, plus = false, space = false;
  bool hasWidth = false, hasPrec = false;
  std::int64_t width = 0, prec = 0;
  std::int64_t argNum = 0;
  char mode = 0;
  std::size_t offset = 0;
  std::string raw;
};

// Pads to the verb's width in grapheme clusters: on the right with blanks
// for '-', else on the left with zeros for '0' or blanks.
std::string PadWidth(const Verb& verb, std::string text, bool afterSign = false) {
  if (!verb.hasWidth) return text;
  auto have = static_cast<std::int64_t>(GraphemeBoundaries(text).size() - 1);
  if (have >= verb.width) return text;
  auto missing = static_cast<std::size_t>(verb.width - have);
  if (verb.minus) return text + std::string(missing, ' ');
  if (!verb.zero) return std::string(missing, ' ') + text;
  std::size_t at = afterSign && !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  text.insert(at, std::string(missing, '0'));
  return text;
}

// The sign, padding and digits of a number verb laid out as a printf
// implementation does: [blanks][sign][prefix][zeros][digits][blanks].
std::string LayOut(const Verb& verb, std::string sign, const std::string& prefix, std::string body, bool zeroPad) {
  std::size_t length = sign.size() + prefix.size() + body.size();
  std::size_t left = 0, zeros = 0, right = 0;
  if (verb.hasWidth && static_cast<std::int64_t>(length) < verb.width) {
    auto missing = static_cast<std::size_t>(verb.width) - length;
    if (verb.minus) {
      right = missing;
    } else if (zeroPad) {
      zeros = missing;
    } else {
      left = missing;
    }
  }
  return std::string(left, ' ') + sign + prefix + std::string(zeros, '0') + body + std::string(right, ' ');
}

std::string IntegerText(const Verb& verb, const Number& x) {
  cpp_int value;
  if (auto small = x.AsInt64()) {
    value = *small;
  } else {
    Binary b = ExactBinary(x);
    value = b.mant << static_cast<unsigned>(std::max<std::int64_t>(b.exp, 0));
    if (x.Sign() < 0) value = -value;
  }
  bool negative = value < 0;
  cpp_int magnitude = negative ? cpp_int(-value) : value;
  unsigned base = verb.mode == 'b' ? 2 : verb.mode == 'o' ? 8 : (verb.mode == 'x' || verb.mode == 'X') ? 16 : 10;
  std::string digits;
  if (base == 10) {
    digits = magnitude.str();
  } else {
    const char* alphabet = verb.mode == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned bits = base == 2 ? 1 : base == 8 ? 3 : 4;
    do {
      digits += alphabet[static_cast<unsigned>(magnitude & (base - 1))];
      magnitude >>= bits;
    } while (magnitude != 0);
    std::reverse(digits.begin(), digits.end());
  }
  std::string sign = negative ? "-" : verb.plus ? "+" : verb.space ? " " : "";
  std::string prefix;
  if (verb.sharp) {
    prefix = verb.mode == 'b' ? "0b" : verb.mode == 'o' ? "0" : verb.mode == 'x' ? "0x" : verb.mode == 'X' ? "0X" : "";
  }
  std::string zeros;
  if (verb.hasPrec) {
    if (static_cast<std::int64_t>(digits.size()) < verb.prec) {
      zeros.assign(static_cast<std::size_t>(verb.prec) - digits.size(), '0');
    } else if (digits == "0" && verb.prec == 0) {
      return "";  // a zero with zero precision prints nothing
    }
  }
  return LayOut(verb, sign, prefix, zeros + digits, verb.zero && !verb.hasPrec);
}

std::string NumberVerbText(const Verb& verb, const Number& x) {
  std::string text = FloatText(x, verb.mode, verb.hasPrec ? verb.prec : (verb.mode == 'g' || verb.mode == 'G') ? -1 : 6);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  } else if (text[0] == '+') {
    sign = verb.space ? " " : "+";
    text.erase(0, 1);
  } else if (verb.plus) {
    sign = "+";
  } else if (verb.space) {
    sign = " ";
  }
  return LayOut(verb, sign, "", text, verb.zero && x.IsFinite());
}

// Formats one argument for `verb`, or fails with the reason.
Outcome<std::string> FormatArgument(const Verb& verb, const std::vector<Value>& args) {
  auto unsupported = [&](std::string_view why) {
    return Error::Format("unsupported value for {} at {}: {}", base::Quote(verb.raw), verb.offset, why);
  };
  auto index = static_cast<std::size_t>(verb.argNum);
  if (index >= args.size()) {
    return Error::Format("not enough arguments for {} at {}: need index {} but have {} total", base::Quote(verb.raw),
                         verb.offset, verb.argNum, args.size() - 1);
  }
  const Value& arg = args[index];
  if (verb.mode != 'v' && arg.IsNull()) return unsupported("null value cannot be formatted");
  switch (verb.mode) {
    case 'v': {
      if (!verb.sharp && !arg.IsNull() && arg.type() == Type::String()) return PadWidth(verb, arg.AsString());
      if (!verb.sharp && !arg.IsNull() && arg.type() == Type::Number()) {
        return PadWidth(verb, FloatText(arg.AsNumber(), 'g', -1), true);
      }
      if (arg.IsNull()) return PadWidth(verb, "null");
      auto json = platform::cty::MarshalJSON(arg);
      if (!json.ok()) return unsupported(json.error().message());
      return PadWidth(verb, *json);
    }
    case 't': {
      auto b = platform::cty::Convert(arg, Type::Bool());
      if (!b.ok()) return unsupported(b.error().message());
      return PadWidth(verb, b->AsBool() ? "true" : "false");
    }
    case 'b': case 'd': case 'o': case 'x': case 'X':
    case 'e': case 'E': case 'f': case 'g': case 'G': {
      auto n = platform::cty::Convert(arg, Type::Number());
      if (!n.ok()) return unsupported(n.error().message());
      const Number& x = n->AsNumber();
      bool integerVerb = verb.mode == 'b' || verb.mode == 'd' || verb.mode == 'o' || verb.mode == 'x' || verb.mode == 'X';
      if (!integerVerb) return NumberVerbText(verb, x);
      if (!x.IsInteger()) return unsupported("an integer is required");
      return IntegerText(verb, x);
    }
    case 's': case 'q': {
      auto s = platform::cty::Convert(arg, Type::String());
      if (!s.ok()) return unsupported(s.error().message());
      std::string text = s->AsString();
      if (verb.hasPrec) {
        std::vector<std::size_t> bounds = GraphemeBoundaries(text);
        if (verb.prec < static_cast<std::int64_t>(bounds.size()) - 1) text.resize(bounds[static_cast<std::size_t>(verb.prec)]);
      }
      if (verb.mode == 'q') {
        auto json = platform::cty::MarshalJSON(Value::StringVal(text));
        if (!json.ok()) return unsupported(json.error().message());
        text = *json;
      }
      return PadWidth(verb, text);
    }
    default:
      return Error::Format("unsupported format verb {} in {} at offset {}", QuoteRune(static_cast<char32_t>(verb.mode)),
                           base::Quote(verb.raw), verb.offset);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Adds a digit to a count, saturating far above any bound checked later.
void AddDigit(std::int64_t& n, char c) { n = std::min<std::int64_t>(n * 10 + (c - '0'), 1'000'000'000'000); }

// Formats args[1...] by the format string args[0].
Outcome<Value> Format(const std::vector<Value>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].IsWhollyKnown()) return Value::Unknown(Type::String());
  }
  std::string_view f = args[0].AsString();
  std::string out;
  std::int64_t nextArg = 1;
  std::int64_t maxUsed = 0;
  std::size_t p = 0;
  auto unrecognized = [&](std::size_t at) {
    return Error::Format("unrecognized format character {} at offset {}", QuoteRune(DecodeCodePoint(f.substr(at))), at);
  };
  auto incomplete = [&] { return Error::Format("invalid format string starting at offset {}", f.size()); };
  while (p < f.size()) {
    if (f[p] != '%') {
      out += f[p++];
      continue;
    }
    if (p + 1 < f.size() && f[p + 1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    Verb verb;
    verb.offset = p;
    verb.argNum = nextArg;
    ++p;
    for (; p < f.size(); ++p) {
      char c = f[p];
      if (c == '0') {
        verb.zero = !verb.minus;
      } else if (c == '-') {
        verb.minus = true;
        verb.zero = false;
      } else if (c == '#') {
        verb.sharp = true;
      } else if (c == '+') {
        verb.plus = true;
      } else if (c == ' ') {
        verb.space = true;
      } else {
        break;
      }
    }
    if (p < f.size() && f[p] >= '1' && f[p] <= '9') {
      verb.hasWidth = true;
      while (p < f.size() && IsDigit(f[p])) AddDigit(verb.width, f[p++]);
    }
    if (p < f.size() && f[p] == '.') {
      verb.hasPrec = true;
      ++p;
      while (p < f.size() && IsDigit(f[p])) AddDigit(verb.prec, f[p++]);
    }
    if (p < f.size() && f[p] == '[') {
      ++p;
      if (p == f.size()) return incomplete();
      if (f[p] < '1' || f[p] > '9') return unrecognized(p);
      verb.argNum = 0;
      while (p < f.size() && IsDigit(f[p])) AddDigit(verb.argNum, f[p++]);
      if (p == f.size()) return incomplete();
      if (f[p] != ']') return unrecognized(p);
      ++p;
    }
    if (p == f.size()) return incomplete();
    char mode = f[p];
    if (!((mode >= 'a' && mode <= 'z') || (mode >= 'A' && mode <= 'Z'))) return unrecognized(p);
    verb.mode = mode;
    ++p;
    verb.raw = std::string(f.substr(verb.offset, p - verb.offset));
    if (verb.width > kMaxPadding) {
      return Error::Format("unsupported width for {} at {}: must be at most {}", base::Quote(verb.raw), verb.offset,
                           kMaxPadding);
    }
    if (verb.prec > kMaxPadding) {
      return Error::Format("unsupported precision for {} at {}: must be at most {}", base::Quote(verb.raw),
                           verb.offset, kMaxPadding);
    }
    auto text = FormatArgument(verb, args);
    if (!text.ok()) return text.error();
    out += text.value();
    maxUsed = std::max(maxUsed, verb.argNum);
    nextArg = verb.argNum + 1;
  }
  auto given = static_cast<std::int64_t>(args.size()) - 1;
  if (given > maxUsed) {
    if (maxUsed == 0) return ArgumentError(1, Error::New("too many arguments; no verbs in format string"));
    return ArgumentError(static_cast<std::size_t>(maxUsed) + 1,
                         Error::Format("too many arguments; only {} used by format string", maxUsed));
  }
  return Value::StringVal(out);
}

Function MakeFormat() {
  return MakeFunction({Param("format", Type::String())}, StaticReturnType(Type::String()),
                      [](const std::vector<Value>& args, const Type&) { return Format(args); },
                      Param("args", Type::Dynamic(), true, true, true));
}

}  // namespace

const std::vector<NamedFunction>& FormatFunctions() {
  static const std::vector<NamedFunction> functions = {{"format", MakeFormat}};
  return functions;
}

}  // namespace quodra::hcl::functions::stdlib_detail
