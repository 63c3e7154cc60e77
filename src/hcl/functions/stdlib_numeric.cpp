// Numeric functions: absolute value, rounding to whole numbers, maximum and
// minimum, powers and logarithms, sign, and whole numbers read in a base.
#include <cmath>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/format.h"
#include "hcl/functions/stdlib_internal.h"

namespace quodra::hcl::functions::stdlib_detail {

namespace {

using base::Error;
using platform::cty::ArgumentError;
using platform::cty::Number;
using platform::cty::StaticReturnType;

// A function of one number giving a number.
Function NumberToNumber(Number (*op)(const Number&), bool allowDynamicType) {
  // Null and unknown arguments are refused by the parameter switches, so the implementation only
  // ever sees a known number; abs is the only caller that also lets a dynamically typed argument
  // through.
  return MakeFunction({Param("num", Type::Number(), false, false, allowDynamicType)}, StaticReturnType(Type::Number()),
                      [op](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
                        return Value::NumberVal(op(args[0].AsNumber()));
                      });
}

Function Abs() { return NumberToNumber([](const Number& n) { return n.Abs(); }, true); }
Function Ceil() { return NumberToNumber([](const Number& n) { return n.Ceil(); }, false); }
Function Floor() { return NumberToNumber([](const Number& n) { return n.Floor(); }, false); }
// The sign comes back as a plain integer, so it is wrapped again as a Number to keep the result
// type a number.
Function Signum() { return NumberToNumber([](const Number& n) { return Number::FromInt64(n.Sign()); }, false); }

// max (sign 1) and min (sign -1): the first argument that no other exceeds
// in that direction.
Function Extreme(int sign) {
  // There are no fixed parameters: every argument arrives through the variadic "numbers" parameter
  // given last, which also accepts dynamically typed values.
  return MakeFunction({}, StaticReturnType(Type::Number()),
                      [sign](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
                        // The parameter list cannot demand at least one value, so the empty call
                        // is refused here.
                        if (args.empty()) return Error::New("must pass at least one number");
                        const Value* best = &args[0];
                        for (const Value& v : args) {
                          // The best value is replaced only when Compare gives exactly `sign`, so
                          // ties keep the earlier argument; for min(4, 2, 2) the best moves from
                          // args[0] to args[1] and then stays.
                          if (Number::Compare(v.AsNumber(), best->AsNumber()) == sign) best = &v;
                        }
                        // The winning argument is returned as it is, not rebuilt from its number.
                        return *best;
                      },
                      Param("numbers", Type::Number(), false, false, true));
}

// pow and log, computed in double precision.
Function DoubleOp(const char* second, double (*op)(double, double)) {
  return MakeFunction({Param("num", Type::Number()), Param(second, Type::Number())}, StaticReturnType(Type::Number()),
                      [op](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
                        // Both operands pass through double, so digits beyond double precision are
                        // lost; log is ln(num)/ln(base), so log(8, 2) gives about 3. A NaN result,
                        // as from pow(-8, 0.5), becomes an error, but infinite results are not
                        // caught here.
                        double r = op(args[0].AsNumber().ToDouble(), args[1].AsNumber().ToDouble());
                        if (std::isnan(r)) return Error::New("the result is not a real number");
                        return Value::NumberVal(Number::FromDouble(r));
                      });
}

// The value of a digit in bases up to 62: 0-9, then a-z, then A-Z (letters
// in either case up to base 36); -1 for other characters.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Up to base 36, upper and lower case letters mean the same digit ('F' is 15 in base 16); above
  // it, upper case continues after z, so 'Z' is 61 in base 62.
  if (c >= 'A' && c <= 'Z') return base <= 36 ? c - 'A' + 10 : c - 'A' + 36;
  return -1;
}

// The largest binary exponent a number holds before it becomes infinite.
constexpr std::int64_t kMaxNumberBits = 16384;

Function ParseInt() {
  return MakeFunction(
      {Param("number", Type::Dynamic()), Param("base", Type::Number())},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        // The parameter is typed dynamic so that a non-string argument gets this specific message
        // during type checking.
        if (args[0].type() != Type::String()) {
          return ArgumentError(
              0, Error::Format("first argument must be a string, not {}", args[0].type().FriendlyName()));
        }
        return Type::Number();
      },
      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        const std::string& text = args[0].AsString();
        auto base = WholeNumber(args[1]);
        if (!base.ok()) return ArgumentError(1, base.error());
        if (*base < 2 || *base > 62) {
          return ArgumentError(1, Error::New("base must be a whole number between 2 and 62 inclusive"));
        }
        int b = static_cast<int>(*base);
        auto fail = [&] {
          return ArgumentError(0, Error::Format("cannot parse {} as a base {} integer", base::Quote(text), b));
        };
        std::size_t i = 0;
        bool negative = false;
        // At most one leading sign is taken; a second sign reaches the digit loop and fails there.
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        // Empty text and a lone sign such as "-" are refused before any digit is read.
        if (i == text.size()) return fail();
        boost::multiprecision::cpp_int value = 0;
        for (; i < text.size(); ++i) {
          int d = DigitValue(text[i], b);
          // A character that is a digit only in a larger base fails, so "19" in base 8 stops at
          // '9'.
          if (d < 0 || d >= b) return fail();
          value = value * b + d;
          // Once the magnitude reaches kMaxNumberBits bits the parse stops, so a very long digit
          // string is refused early instead of building an ever larger integer.
          if (value != 0 && static_cast<std::int64_t>(boost::multiprecision::msb(value)) >= kMaxNumberBits) {
            return ArgumentError(0, Error::Format("cannot parse {} as a base {} integer: the number is too large",
                                                  base::Quote(text), b));
          }
        }
        if (negative) value = -value;
        // The bit count is the position of the highest set bit of the magnitude plus one: 255
        // needs 8 bits, and -256 (magnitude 256) needs 9.
        auto bits = value == 0 ? 0u : static_cast<std::uint32_t>(boost::multiprecision::msb(
                                          value < 0 ? boost::multiprecision::cpp_int(-value) : value)) + 1;
        // The precision is at least kIntPrecision and grows with the value, so large integers keep
        // every digit instead of being rounded.
        auto n = Number::Parse(value.str(), std::max<std::uint32_t>(bits, Number::kIntPrecision));
        if (!n) return fail();
        return Value::NumberVal(*n);
      });
}

}  // namespace

const std::vector<NamedFunction>& NumericFunctions() {
  // The table is built once, on the first call; max, min, pow and log wrap their parameterised
  // builders in lambdas to match the builder signature.
  static const std::vector<NamedFunction> functions = {
      {"abs", Abs},
      {"ceil", Ceil},
      {"floor", Floor},
      {"max", [] { return Extreme(1); }},
      {"min", [] { return Extreme(-1); }},
      {"pow", [] { return DoubleOp("power", [](double a, double b) { return std::pow(a, b); }); }},
      {"signum", Signum},
      {"log", [] { return DoubleOp("base", [](double a, double b) { return std::log(a) / std::log(b); }); }},
      {"parseint", ParseInt},
  };
  return functions;
}

}  // namespace quodra::hcl::functions::stdlib_detail
