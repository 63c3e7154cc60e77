// Small helpers shared by the builders of the expression functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/cty/function.h"
#include "platform/cty/type.h"
#include "platform/cty/value.h"

namespace quodra::hcl::functions {

namespace cty = platform::cty;

// The names every builder uses.
using base::Error;
using cty::Outcome;
using cty::Type;
using cty::Value;
using Args = std::vector<cty::Value>;

// What a parameter accepts beyond known, non-null values of its type.
enum Accepts : unsigned {
  kAcceptsNothing = 0,
  kAcceptsNull = 1,
  kAcceptsUnknown = 2,
  kAcceptsDynamicType = 4,
};

cty::Parameter Param(std::string name, cty::Type type, unsigned accepts = kAcceptsNothing);

// A function with a fixed result type.
cty::Function MakeFunction(std::string description, std::vector<cty::Parameter> params,
                           std::optional<cty::Parameter> varParam, cty::Type resultType, cty::Implementation impl);

// The number truncated toward zero to a signed 64-bit integer, numbers
// beyond that range (infinities included) giving the nearest limit.
std::int64_t WholeNumber(const cty::Value& number);

bool IsListOrTuple(const cty::Value& v);

// A list, set or map of values that must all have one type; the error names
// the first two types that differ. No values give an empty collection of the
// dynamic pseudo-type.
base::Result<cty::Value> UniformList(cty::Value::Elements elements);
base::Result<cty::Value> UniformSet(cty::Value::Elements elements);
base::Result<cty::Value> UniformMap(cty::Value::Entries entries);

}  // namespace quodra::hcl::functions
