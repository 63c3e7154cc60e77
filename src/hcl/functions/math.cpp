#include "hcl/functions/math.h"

#include <cmath>
#include <vector>

#include "base/error.h"
#include "hcl/functions/params.h"

namespace quodra::hcl::functions {

using cty::Number;

cty::Function createSqrtFunc() {
  return MakeFunction("Returns the square root of a number.", {Param("number", Type::Number())}, std::nullopt,
                      Type::Number(), [](const Args& args, const Type&) -> Outcome<Value> {
                        const double x = args[0].AsNumber().ToDouble();
                        if (x < 0) return Error::New("cannot take square root of negative number");
                        return Value::NumberVal(Number::FromDouble(std::sqrt(x)));
                      });
}

cty::Function createRoundFunc() {
  return MakeFunction(
      "Rounds a number to a number of decimal places.",
      {Param("number", Type::Number()), Param("precision", Type::Number())}, std::nullopt, Type::Number(),
      [](const Args& args, const Type&) -> Outcome<Value> {
        const double x = args[0].AsNumber().ToDouble();
        // The precision is truncated toward zero, so 1.9 places count as 1.
        const double places = static_cast<double>(WholeNumber(args[1]));
        const double factor = std::pow(10.0, places);
        // round(3.14159, 2): the factor is 100, 314.159 rounds to 314, and 314 divided by 100
        // gives 3.14. round(1234, -2): the factor is 0.01, 12.34 rounds to 12, which gives 1200.
        const double result = std::round(x * factor) / factor;
        // NaN arises when the factor leaves double range. For example, precision 400 makes the
        // factor infinite, and 0 times infinity is NaN.
        if (std::isnan(result)) {
          return Error::Format("cannot round {} to {} decimal places: the result is not a number",
                               args[0].AsNumber().ToString(), WholeNumber(args[1]));
        }
        return Value::NumberVal(Number::FromDouble(result));
      });
}

}  // namespace quodra::hcl::functions
