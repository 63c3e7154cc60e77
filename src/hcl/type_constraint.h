// The declared types of input variables and the conversions of offered
// values to them.
//
// A TypeConstraint is a small tree (kind, element type, object attributes,
// tuple elements) that maps onto a type of the typed value library. The
// TypeConverter turns constraints into library types, checks and converts
// values against them, reads the textual type names ("list(map(number))")
// and turns command-line or environment texts into values. It holds no
// state; every operation is a pure function of its arguments.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/cty/type.h"
#include "platform/cty/value.h"

namespace quodra::hcl {

enum class VariableType : int {
  Any = 0,
  String = 1,
  Number = 2,
  Bool = 3,
  List = 4,
  Map = 5,
  Object = 6,
  Tuple = 7,
  Set = 8,
};

// "any", "string", "number", "bool", "list", "map", "object", "tuple",
// "set"; "unknown" for any other value.
std::string_view String(VariableType t);

struct TypeConstraint;
// Constraints are shared, never changed after they are built.
using TypeConstraintPtr = std::shared_ptr<const TypeConstraint>;

struct TypeConstraint {
  VariableType Type = VariableType::Any;
  // Element kind of a list, map or set; absent means any.
  TypeConstraintPtr ElementType;
  // Attributes of an object, every one required.
  std::map<std::string, TypeConstraintPtr> Attributes;
  // Element kinds of a tuple, in order.
  std::vector<TypeConstraintPtr> Elements;
};

class TypeConverter {
 public:
  // The library type of `c` (null means any). Object attributes are all
  // required. Fails with "unsupported type: unknown" for a kind outside the
  // enumeration, wrapped once per level of nesting ("failed to convert list
  // element type: ...", "failed to convert object attribute a type: ...").
  base::Result<platform::cty::Type> ConvertToValueType(const TypeConstraint* c) const;

  // Fails when `v` does not convert to `c`'s type: "value <v> is not
  // compatible with type <kind>: <reason>", the value as one line of JSON
  // (cut short when long). Null or any always passes.
  base::Error ValidateValue(const platform::cty::Value& v, const TypeConstraint* c) const;

  // ValidateValue for a value that must not be shown (a secret): the
  // message puts `subject` in place of "value <v>", as in "value of
  // sensitive variable db_password is not compatible with type number: ...".
  base::Error ValidateHiddenValue(const platform::cty::Value& v, const TypeConstraint* c,
                                  std::string_view subject) const;

  // `v` converted to `c`'s type (unchanged for null or any); fails with
  // "failed to convert value to type <kind>: <reason>".
  base::Result<platform::cty::Value> ConvertValue(const platform::cty::Value& v,
                                                  const TypeConstraint* c) const;

  // Reads "any", "string", "number", "bool", "list", "map", "set" and
  // "list(...)", "map(...)", "set(...)" around such a text, exactly as
  // written (case-sensitive, no blanks). Objects and tuples have no text
  // form: "unsupported type string: <text>".
  base::Result<TypeConstraintPtr> ParseTypeConstraint(std::string_view text) const;

  // The value a text most likely means, first match winning: the bool words
  // 1 t T TRUE true True / 0 f F FALSE false False, a decimal integer in the
  // signed 64-bit range, a finite floating-point text (decimal or
  // hexadecimal with a binary exponent, or an infinity word), and otherwise
  // the text itself as a string. Never fails.
  platform::cty::Value ParseStringToValue(std::string_view text) const;
};

}  // namespace quodra::hcl
