/*
 * Attribute access and indexing on cty values, for traversal steps and index expressions. GetAttr
 * and Index branch on the value's type kind. Each failure goes through Fail, which appends one
 * error diagnostic and yields the dynamic unknown. Sequence lookups use SequenceElement to pick an
 * element and SequenceMiss to explain a miss. TraverseRelative chains the steps and detects
 * failure by growth in the diagnostics count.
 */
#include "platform/hcl/eval_traverse.h"

#include <fmt/format.h>

#include "base/format.h"
#include "platform/cty/convert.h"

namespace quodra::platform::hcl {

using cty::Number;
using cty::Type;
using cty::Value;

namespace {

constexpr std::string_view kUnsupportedAttr = "Unsupported attribute";
constexpr std::string_view kInvalidIndex = "Invalid index";
constexpr std::string_view kNoElement = "The given key does not identify an element in this collection value";

Value Fail(Diagnostics& diags, std::string_view summary, std::string detail, const Range& range) {
  diags.AddError(std::string(summary), std::move(detail), range);
  return Value::DynamicVal();
}

// The number of elements of a list, tuple or map when it is known: a
// tuple's length follows from its type even when the value is unknown.
std::optional<size_t> KnownLength(const Value& v) {
  // This is checked before IsKnown, because an unknown tuple's element count still comes from its
  // type: an unknown tuple of three element types gives 3.
  if (v.type().IsTuple()) return v.type().TupleElements().size();
  if (!v.IsKnown() || v.IsNull()) return std::nullopt;
  return v.LengthInt();
}

// The element of a sequence at a known whole number, or null when there is
// none.
const Value* SequenceElement(const Value& seq, const Number& key) {
  // An empty result from AsInt64 counts as a miss, as does a negative index.
  auto i = key.AsInt64();
  if (!i || *i < 0) return nullptr;
  const auto& elems = seq.AsElements();
  if (static_cast<uint64_t>(*i) >= elems.size()) return nullptr;
  return &elems[static_cast<size_t>(*i)];
}

// Why a known number key found no element of a sequence.
std::string SequenceMiss(const Value& seq, const Number& key) {
  // The reasons are tried in order: fractional part, negative sign, then an index exactly equal to
  // the length. With length 3, index 3 gives the "greater than or equal" sentence, while index 5
  // gets only the bare sentence; index 0 of an empty list gives "no elements".
  if (!key.IsInteger()) {
    return fmt::format(
        "{}: indexing a sequence requires a whole number, but the given index has a fractional part.",
        kNoElement);
  }
  if (key.Sign() < 0) {
    return fmt::format("{}: a negative number is not a valid index for a sequence.", kNoElement);
  }
  auto len = KnownLength(seq);
  if (len && Number::Compare(key, Number::FromUint64(*len)) == 0) {
    if (*len == 0) return fmt::format("{}: the collection has no elements.", kNoElement);
    return fmt::format("{}: the given index is greater than or equal to the length of the collection.",
                       kNoElement);
  }
  return fmt::format("{}.", kNoElement);
}

}  // namespace

Value LiteralToValue(const LiteralValue& lit) {
  switch (lit.kind) {
    case LiteralKind::kNull:
      return Value();
    case LiteralKind::kBool:
      return Value::BoolVal(lit.boolValue);
    case LiteralKind::kString:
      return Value::StringVal(lit.text);
    case LiteralKind::kNumber: {
      // The literal text is parsed first; only when Number::Parse fails is lit.number() converted
      // from a double.
      if (auto n = Number::Parse(lit.text)) return Value::NumberVal(std::move(*n));
      return Value::NumberVal(Number::FromDouble(lit.number()));
    }
    case LiteralKind::kUnknown:
      break;
  }
  return Value::DynamicVal();
}

Value GetAttr(const Value& obj, std::string_view name, const Range& range, Diagnostics& diags) {
  if (obj.IsNull()) {
    return Fail(diags, "Attempt to get attribute from null value",
                "This value is null, so it does not have any attributes.", range);
  }
  const Type& ty = obj.type();
  switch (ty.kind()) {
    case Type::Kind::kObject: {
      const Type* attrType = ty.AttributeType(name);
      if (attrType == nullptr) {
        return Fail(diags, kUnsupportedAttr,
                    fmt::format("This object does not have an attribute named {}.", base::Quote(name)), range);
      }
      // An unknown object still has a known type, so a missing attribute is reported even then,
      // and a present one gives the unknown of its declared type.
      if (!obj.IsKnown()) return Value::Unknown(*attrType);
      return *obj.Find(name);
    }
    case Type::Kind::kMap: {
      // A map's keys are not part of its type, so an unknown map gives an unknown element without
      // checking the name.
      if (!obj.IsKnown()) return Value::Unknown(ty.ElementType());
      const Value* v = obj.Find(name);
      if (v == nullptr) {
        return Fail(diags, "Missing map element",
                    fmt::format("This map does not have an element with the key {}.", base::Quote(name)), range);
      }
      return *v;
    }
    case Type::Kind::kDynamic:
      return Value::DynamicVal();
    case Type::Kind::kList:
      // Lists and sets of objects get a hint toward per-element access, and the list hint names
      // the attribute only when the element type has it; other element types fall through to the
      // generic message.
      if (ty.ElementType().IsObject()) {
        if (ty.ElementType().AttributeType(name) != nullptr) {
          return Fail(diags, kUnsupportedAttr,
                      fmt::format("Can't access attributes on a list of objects. Did you mean to access "
                                  "attribute {} for a specific element of the list, or across all elements "
                                  "of the list?",
                                  base::Quote(name)),
                      range);
        }
        return Fail(diags, kUnsupportedAttr,
                    "Can't access attributes on a list of objects. Did you mean to access an attribute for a "
                    "specific element of the list, or across all elements of the list?",
                    range);
      }
      break;
    case Type::Kind::kSet:
      if (ty.ElementType().IsObject()) {
        return Fail(diags, kUnsupportedAttr,
                    "Can't access attributes on a set of objects. Did you mean to access an attribute across "
                    "all elements of the set?",
                    range);
      }
      break;
    case Type::Kind::kString:
    case Type::Kind::kNumber:
    case Type::Kind::kBool:
      return Fail(diags, kUnsupportedAttr,
                  fmt::format("Can't access attributes on a primitive-typed value ({}).", ty.FriendlyName()),
                  range);
    case Type::Kind::kTuple:
      break;
  }
  return Fail(diags, kUnsupportedAttr, "This value does not have any attributes.", range);
}

Value Index(const Value& coll, const Value& rawKey, const Range& range, Diagnostics& diags) {
  if (coll.IsNull()) {
    return Fail(diags, "Attempt to index null value", "This value is null, so it does not have any indices.",
                range);
  }
  // A null collection is reported before a null key, and both checks come before the dynamic
  // shortcut, so a null of dynamic type still fails.
  if (rawKey.IsNull()) return Fail(diags, kInvalidIndex, "Can't use a null value as an indexing key.", range);
  const Type& ty = coll.type();
  if (rawKey.type().IsDynamic() || ty.IsDynamic()) return Value::DynamicVal();

  switch (ty.kind()) {
    case Type::Kind::kList:
    case Type::Kind::kTuple:
    case Type::Kind::kMap: {
      bool sequence = !ty.IsMap();
      // Lists and tuples take number keys and maps take string keys; a key is usable only if
      // cty::Convert accepts it as that type.
      auto converted = cty::Convert(rawKey, sequence ? Type::Number() : Type::String());
      if (!converted.ok()) {
        return Fail(diags, kInvalidIndex, fmt::format("{}: {}.", kNoElement, converted.error().message()), range);
      }
      const Value& key = converted.value();
      // An unknown tuple passes this check because its element types are known. An unknown list or
      // map gives the unknown of its element type. An unknown key on a tuple gives the dynamic
      // unknown, since the element type depends on the index.
      if (!key.IsKnown() || (!coll.IsKnown() && !ty.IsTuple())) {
        return ty.IsTuple() ? Value::DynamicVal() : Value::Unknown(ty.ElementType());
      }
      if (sequence) {
        if (!coll.IsKnown()) {
          // An unknown tuple: its element types are known.
          auto i = key.AsNumber().AsInt64();
          const auto& types = ty.TupleElements();
          if (i && *i >= 0 && static_cast<uint64_t>(*i) < types.size()) {
            return Value::Unknown(types[static_cast<size_t>(*i)]);
          }
          // An out-of-range index on an unknown tuple is still an error; SequenceMiss takes the
          // tuple's length from its type.
          return Fail(diags, kInvalidIndex, SequenceMiss(coll, key.AsNumber()), range);
        }
        if (const Value* e = SequenceElement(coll, key.AsNumber())) return *e;
        return Fail(diags, kInvalidIndex, SequenceMiss(coll, key.AsNumber()), range);
      }
      // A map miss gives only the bare sentence, without the reasons that sequences get.
      if (const Value* e = coll.Find(key.AsString())) return *e;
      return Fail(diags, kInvalidIndex, fmt::format("{}.", kNoElement), range);
    }
    case Type::Kind::kObject: {
      // This is recorded before conversion so that a miss can add that objects are not indexed by
      // number, as with obj[0] on an object without an attribute "0".
      bool wasNumber = rawKey.type().kind() == Type::Kind::kNumber;
      auto converted = cty::Convert(rawKey, Type::String());
      if (!converted.ok()) {
        return Fail(diags, kInvalidIndex, fmt::format("{}: {}.", kNoElement, converted.error().message()), range);
      }
      const Value& key = converted.value();
      // Unlike GetAttr, an unknown object here gives the dynamic unknown without checking that the
      // attribute exists.
      if (!coll.IsKnown() || !key.IsKnown()) return Value::DynamicVal();
      const std::string& name = key.AsString();
      if (ty.AttributeType(name) == nullptr) {
        return Fail(diags, kInvalidIndex,
                    fmt::format("{}.{}", kNoElement,
                                wasNumber ? " An object only supports looking up attributes by name, not by "
                                            "numeric index."
                                          : ""),
                    range);
      }
      return *coll.Find(name);
    }
    case Type::Kind::kSet:
      return Fail(diags, kInvalidIndex,
                  "Elements of a set are identified only by their value and don't have any separate index or "
                  "key to select with, so it's only possible to perform operations across all elements of the "
                  "set.",
                  range);
    default:
      break;
  }
  return Fail(diags, kInvalidIndex, "This value does not have any indices.", range);
}

Value TraverseRelative(Value value, Traversal steps, Diagnostics& diags) {
  for (const TraversalStep& step : steps) {
    // The diagnostics count taken before the step is how failure is detected, since GetAttr and
    // Index return a value either way.
    size_t before = diags.size();
    switch (step.kind) {
      case StepKind::kAttr:
        value = GetAttr(value, step.name, step.range, diags);
        break;
      case StepKind::kIndex:
        value = Index(value, LiteralToValue(step.key()), step.range, diags);
        break;
      case StepKind::kRoot:
        continue;
    }
    // Stopping at the first new diagnostic keeps later steps from adding more errors on top of the
    // dynamic unknown.
    if (diags.size() != before) return Value::DynamicVal();
  }
  return value;
}

}  // namespace quodra::platform::hcl
