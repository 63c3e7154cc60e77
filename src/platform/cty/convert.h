// Conversion and unification of typed values: the conversion rules of the
// HCL type system.
//
// A conversion turns a value of one type into a value of another. It is
// safe when it can never fail and loses nothing (number or bool to string,
// a set to a list, a tuple to a list or set, an object to a map or to an
// object with a subset of its attributes, element-wise conversions of
// these), and unsafe when it may fail for some values (a string to a number
// or bool, a list to a set, a map to an object). The standard conversion
// (Convert) allows both.
//
// Rules, in order:
//   - any value converts unchanged to the dynamic pseudo-type, and a value
//     of the dynamic pseudo-type (a bare null or an unknown of open type)
//     becomes the null or unknown of the wanted type;
//   - a null becomes the null, and an unknown the unknown, of the type the
//     conversion produces;
//   - primitives: number and bool to string ("true"/"false", numbers in
//     their plain decimal text); string to number when the whole text is a
//     number ("a number is required" otherwise); string to bool for "true",
//     "false", "1" and "0" ("a bool is required" otherwise);
//   - list, set or tuple to list or set, map or object to map, element by
//     element; a wanted element type of dynamic keeps the elements' own type,
//     unifying the element types of a tuple or object first ("all list
//     elements must have the same type" when they do not unify); a set with
//     unknown elements becomes a wholly unknown list;
//   - object or map to object: each wanted attribute is taken from the
//     attribute or element of the same name, extra ones are dropped;
//   - tuple to tuple of the same length, element by element.
// When no conversion exists between the types the error text describes the
// mismatch (MismatchMessage): "number required", "list of string required",
// "element 1: string required", "attribute \"b\" is required", ...
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/cty/type.h"
#include "platform/cty/value.h"

namespace quodra::platform::cty {

// Whether values of type `in` can be converted to `out`; with `unsafe`
// false only conversions that cannot fail count.
bool CanConvert(const Type& in, const Type& out, bool unsafe);

// The type a conversion from `in` to `out` produces (`out` with its dynamic
// parts resolved from `in`), or nothing when there is no conversion.
std::optional<Type> ConversionResultType(const Type& in, const Type& out, bool unsafe);

// The standard conversion (safe and unsafe rules). The error text is the
// mismatch message when the types cannot convert, or the reason a value
// failed ("a number is required", "map has no element for required
// attribute \"z\"").
base::Result<Value> Convert(const Value& v, const Type& want);
// Only the safe rules; a conversion that exists only unsafely fails with the
// mismatch message.
base::Result<Value> ConvertSafe(const Value& v, const Type& want);

// Why a value of type `got` cannot convert to `want`.
std::string MismatchMessage(const Type& got, const Type& want);

// A single type that every one of `types` converts to, preferring one of
// the given types (string before number and bool, lists before sets), or
// building one: lists, sets and maps of the unified element types, objects
// with the same attribute names attribute by attribute, objects with
// differing names as a map, tuples of the same length element by element and
// of differing lengths as a list. A dynamic member makes a collection,
// object or tuple result dynamic; among primitives the dynamic type is the
// last resort. Unify counts safe conversions only (and converting from the
// dynamic type is never safe); UnifyUnsafe also counts unsafe ones. Nothing
// when there is no such type.
std::optional<Type> Unify(const std::vector<Type>& types);
std::optional<Type> UnifyUnsafe(const std::vector<Type>& types);

}  // namespace quodra::platform::cty
