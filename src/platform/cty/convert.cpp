/*
 * Decides whether and how one cty type converts to another, converts values along that plan,
 * explains refusals and finds a common type for several types. ConversionResultType computes the
 * type a conversion yields, recursing through collections, objects and tuples; `unsafe` admits
 * conversions that may fail on a given value (string to number or bool, open type to anything,
 * list to set, map to object). ConvertTo first computes that result type, then ConvertChecked
 * builds the value, converting each element again through ConvertTo. Collection targets share
 * PlanFor and PlanElements between the type step and the value step, and PlanElements and
 * UnifyImpl call each other.
 */
#include "platform/cty/convert.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"

namespace quodra::platform::cty {

using base::Error;
using base::Result;

namespace {

// Declared ahead because PlanElements needs it and it in turn relies on ConversionResultType,
// which relies on PlanElements.
std::optional<Type> UnifyImpl(const std::vector<Type>& types, bool unsafe);

enum class Target { kList, kSet, kMap };

// How the elements of a tuple or object (or the one element type of a
// collection) become the elements of a list, set or map whose wanted element
// type is `want`. `exists` says whether there is a conversion at all;
// `element` is the element type of the result, or nothing when the elements
// turn out not to agree, which fails only when a value is converted (with
// `failure` as the reason).
struct ElementPlan {
  bool exists = false;
  std::optional<Type> element;
  // Points at a string literal; it is read only when `element` is empty and a value is converted.
  const char* failure = "";
};

// Finds one goal element type, converts every source type to it and checks that the results agree.
// Example: a tuple of string and number to list(string) gives string for both, so the element is
// string.
ElementPlan PlanElements(const std::vector<Type>& types, const Type& want, Target target, bool unsafe) {
  ElementPlan plan;
  // No elements (an empty tuple or object) always converts, and the result keeps the wanted
  // element type.
  if (types.empty()) {
    plan.exists = true;
    plan.element = want;
    return plan;
  }
  Type goal = want;
  if (want.IsDynamic()) {
    // Elements keep their own (unified) type. For a map, attributes of open
    // type (nulls, unknowns) take the type the others agree on.
    std::vector<Type> settled;
    if (target == Target::kMap) {
      for (const auto& t : types) {
        if (!t.IsDynamic()) settled.push_back(t);
      }
    }
    // If every attribute is open, nothing is settled and all the types are unified as they are.
    auto unified = UnifyImpl(settled.empty() ? types : settled, unsafe);
    // No common type: the plan is returned with `exists` false, so the conversion is refused.
    if (!unified) return plan;
    goal = *unified;
  }
  std::vector<Type> results;
  results.reserve(types.size());
  for (const auto& t : types) {
    auto r = ConversionResultType(t, goal, unsafe);
    // One element that cannot reach the goal refuses the whole conversion.
    if (!r) return plan;
    results.push_back(std::move(*r));
  }
  plan.exists = true;
  bool agree = std::all_of(results.begin(), results.end(), [&](const Type& r) { return r == results.front(); });
  if (agree) {
    plan.element = results.front();
    return plan;
  }
  if (want.IsDynamic()) {
    // A list or set of elements that unify only to the dynamic type does not
    // exist; a map is refused only when a value is converted.
    if (target != Target::kMap) plan.exists = false;
    plan.failure = "attribute types must all match for conversion to map";
    return plan;
  }
  // A wanted element type with dynamic parts (list(any) inside a list, say)
  // resolved differently per element: lists and maps settle on a common
  // type, sets insist on one.
  if (target == Target::kSet) {
    plan.failure = "element types must all match for conversion to set";
    return plan;
  }
  // The unified result may be empty; then the plan still exists but any value conversion fails
  // with the message below.
  plan.element = UnifyImpl(results, unsafe);
  plan.failure = "cannot find a common base type for all elements";
  return plan;
}

// Turns a plan into the list, set or map type it produces, or nothing when there is no conversion.
std::optional<Type> PlannedType(const ElementPlan& plan, const Type& want, Target target) {
  if (!plan.exists) return std::nullopt;
  // When the elements did not settle on one type, the wanted element type stands in, so type
  // checking passes and the value step reports the failure.
  Type elem = plan.element ? *plan.element : want;
  switch (target) {
    case Target::kList:
      return Type::List(std::move(elem));
    case Target::kSet:
      return Type::Set(std::move(elem));
    case Target::kMap:
      return Type::Map(std::move(elem));
  }
  return std::nullopt;
}

std::vector<Type> AttributeTypes(const Type& object) {
  std::vector<Type> out;
  out.reserve(object.Attributes().size());
  for (const auto& a : object.Attributes()) out.push_back(a.type);
  return out;
}

// Called only for list, set or map targets, so anything not a set or map is a list here.
Target TargetOf(const Type& out) {
  if (out.IsSet()) return Target::kSet;
  if (out.IsMap()) return Target::kMap;
  return Target::kList;
}

// The element plan of a conversion from `in` to the list, set or map type
// `out`, or nothing when the kinds do not convert.
std::optional<ElementPlan> PlanFor(const Type& in, const Type& out, bool unsafe) {
  Target target = TargetOf(out);
  if (target == Target::kMap) {
    // A map from a map has a single element type to plan.
    if (in.IsMap()) return PlanElements({in.ElementType()}, out.ElementType(), target, unsafe);
    // A map from an object plans over every attribute type, in attribute order.
    if (in.IsObject()) return PlanElements(AttributeTypes(in), out.ElementType(), target, unsafe);
    return std::nullopt;
  }
  if (in.IsList() || in.IsSet()) {
    // Turning a list into a set may merge elements: not a safe conversion.
    if (target == Target::kSet && in.IsList() && !unsafe) return std::nullopt;
    return PlanElements({in.ElementType()}, out.ElementType(), target, unsafe);
  }
  // Objects and maps never become lists or sets; only tuples and other lists or sets do.
  if (in.IsTuple()) return PlanElements(in.TupleElements(), out.ElementType(), target, unsafe);
  return std::nullopt;
}

}  // namespace

// The result can be more specific than `out` when `out` has dynamic parts: a list(string)
// converted to list(any) gives list(string).
std::optional<Type> ConversionResultType(const Type& in, const Type& out, bool unsafe) {
  if (out.IsDynamic()) return in;
  if (in == out) return in;
  // What a value of open type will turn out to be is not known, so
  // converting from it can fail: it is never a safe conversion.
  if (in.IsDynamic()) return unsafe ? std::optional<Type>(out) : std::nullopt;
  switch (out.kind()) {
    case Type::Kind::kString:
      // Numbers and bools always render as strings, so this holds even for safe conversion.
      if (in.kind() == Type::Kind::kNumber || in.kind() == Type::Kind::kBool) return out;
      return std::nullopt;
    case Type::Kind::kNumber:
    case Type::Kind::kBool:
      // Parsing a string can fail on the value, so this is allowed only when unsafe.
      if (unsafe && in.kind() == Type::Kind::kString) return out;
      return std::nullopt;
    case Type::Kind::kList:
    case Type::Kind::kSet:
    case Type::Kind::kMap: {
      auto plan = PlanFor(in, out, unsafe);
      if (!plan) return std::nullopt;
      return PlannedType(*plan, out.ElementType(), TargetOf(out));
    }
    case Type::Kind::kObject: {
      // A map may lack keys the object needs, so map to object is only unsafe; extra attributes of
      // an object source are dropped, since only `out`'s attributes are visited.
      if (!in.IsObject() && !(in.IsMap() && unsafe)) return std::nullopt;
      std::vector<std::pair<std::string, Type>> attrs;
      attrs.reserve(out.Attributes().size());
      for (const auto& a : out.Attributes()) {
        // For a map source every attribute converts from the one element type.
        const Type* from = in.IsMap() ? &in.ElementType() : in.AttributeType(a.name);
        if (from == nullptr) return std::nullopt;
        auto t = ConversionResultType(*from, a.type, unsafe);
        if (!t) return std::nullopt;
        attrs.emplace_back(a.name, std::move(*t));
      }
      return Type::Object(std::move(attrs));
    }
    case Type::Kind::kTuple: {
      // Tuples convert only at equal length, position by position.
      if (!in.IsTuple() || in.TupleElements().size() != out.TupleElements().size()) return std::nullopt;
      std::vector<Type> elems;
      elems.reserve(out.TupleElements().size());
      for (std::size_t i = 0; i < out.TupleElements().size(); ++i) {
        auto t = ConversionResultType(in.TupleElements()[i], out.TupleElements()[i], unsafe);
        if (!t) return std::nullopt;
        elems.push_back(std::move(*t));
      }
      return Type::Tuple(std::move(elems));
    }
    case Type::Kind::kDynamic:
      return in;
  }
  return std::nullopt;
}

bool CanConvert(const Type& in, const Type& out, bool unsafe) {
  return ConversionResultType(in, out, unsafe).has_value();
}

namespace {

// Expects a pair ConversionResultType allowed: a number or bool to string, or else a string to
// number or bool.
Result<Value> ConvertPrimitive(const Value& v, const Type& out) {
  const Type& in = v.type();
  if (out.kind() == Type::Kind::kString) {
    if (in.kind() == Type::Kind::kNumber) return Value::StringVal(v.AsNumber().ToString());
    return Value::StringVal(v.AsBool() ? "true" : "false");
  }
  const std::string& s = v.AsString();
  if (out.kind() == Type::Kind::kNumber) {
    auto n = Number::Parse(s);
    if (!n) return Error::New("a number is required");
    return Value::NumberVal(std::move(*n));
  }
  // "1" and "0" count as bools too; anything else, such as "yes", is an error.
  if (s == "true" || s == "1") return Value::True();
  if (s == "false" || s == "0") return Value::False();
  return Error::New("a bool is required");
}

// Converts a value whose type is known to convert to `out` with result type
// `result`.
Result<Value> ConvertChecked(const Value& v, const Type& out, const Type& result, bool unsafe);

// Each nested element goes through here, so a failure deep inside carries the mismatch message for
// that element.
Result<Value> ConvertTo(const Value& v, const Type& out, bool unsafe) {
  auto result = ConversionResultType(v.type(), out, unsafe);
  if (!result) return Error::New(MismatchMessage(v.type(), out));
  return ConvertChecked(v, out, *result, unsafe);
}

Result<Value> ConvertChecked(const Value& v, const Type& out, const Type& result, bool unsafe) {
  // Null and unknown values keep no contents to convert; they only take the result type.
  if (v.IsNull()) return Value::Null(result);
  if (!v.IsKnown()) return Value::Unknown(result);
  const Type& in = v.type();
  // With nothing to change, the value is returned as it is.
  if (out.IsDynamic() || in == result) return v;
  switch (result.kind()) {
    case Type::Kind::kString:
    case Type::Kind::kNumber:
    case Type::Kind::kBool:
      return ConvertPrimitive(v, result);
    case Type::Kind::kList:
    case Type::Kind::kSet:
    case Type::Kind::kMap: {
      // The plan is recomputed to learn whether the elements settled; an existing plan with no
      // element type refuses here with its recorded reason.
      auto plan = PlanFor(in, out, unsafe);
      if (plan && !plan->element) return Error::New(plan->failure);
      const Type& elemType = result.ElementType();
      if (result.IsMap()) {
        Value::Entries entries;
        entries.reserve(v.AsEntries().size());
        for (const auto& [key, e] : v.AsEntries()) {
          auto c = ConvertTo(e, elemType, unsafe);
          if (!c.ok()) return c.error();
          entries.emplace_back(key, std::move(c).value());
        }
        return Value::FromPartsUnchecked(result, std::move(entries));
      }
      const auto& source = v.AsElements();
      // With zero or one element the order is already fixed, so the check is skipped.
      if (in.IsSet() && result.IsList() && source.size() > 1) {
        // The order of a set with unknown elements is not settled yet.
        for (const auto& e : source) {
          if (!e.IsWhollyKnown()) return Value::Unknown(result);
        }
      }
      Value::Elements elems;
      elems.reserve(source.size());
      for (const auto& e : source) {
        auto c = ConvertTo(e, elemType, unsafe);
        if (!c.ok()) return c.error();
        elems.push_back(std::move(c).value());
      }
      // Normalizing comes after all elements are converted, because conversion can change them.
      if (result.IsSet()) NormalizeSetElements(elems);
      return Value::FromPartsUnchecked(result, std::move(elems));
    }
    case Type::Kind::kObject: {
      Value::Entries entries;
      entries.reserve(result.Attributes().size());
      for (const auto& a : result.Attributes()) {
        // With an object source every attribute exists, as the type check made sure, so a missing
        // one can only come from a map.
        const Value* from = v.Find(a.name);
        if (from == nullptr) {
          return Error::Format("map has no element for required attribute {}", base::Quote(a.name));
        }
        auto c = ConvertTo(*from, a.type, unsafe);
        if (!c.ok()) return c.error();
        entries.emplace_back(a.name, std::move(c).value());
      }
      return Value::FromPartsUnchecked(result, std::move(entries));
    }
    case Type::Kind::kTuple: {
      const auto& source = v.AsElements();
      Value::Elements elems;
      elems.reserve(source.size());
      // The type check made both tuples the same length, so `i` indexes both safely.
      for (std::size_t i = 0; i < source.size(); ++i) {
        auto c = ConvertTo(source[i], result.TupleElements()[i], unsafe);
        if (!c.ok()) return c.error();
        elems.push_back(std::move(c).value());
      }
      return Value::FromPartsUnchecked(result, std::move(elems));
    }
    case Type::Kind::kDynamic:
      return v;
  }
  return v;
}

// ["a","b"] gives "a and b"; ["a","b","c"] gives "a, b, and c"; one item stays as it is; none
// gives "".
std::string EnglishJoin(const std::vector<std::string>& items) {
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    if (i + 1 == items.size() && items.size() > 1) out += "and ";
    out += items[i];
  }
  return out;
}

// Missing attributes are reported before wrong ones, and only the first unconvertible attribute in
// `want`'s order is described; conversions are checked as unsafe.
std::string MismatchObjects(const Type& got, const Type& want) {
  std::vector<std::string> missing;
  std::string firstUnconvertible;
  for (const auto& a : want.Attributes()) {
    const Type* g = got.AttributeType(a.name);
    if (g == nullptr) {
      missing.push_back(base::Quote(a.name));
      continue;
    }
    if (*g == a.type || CanConvert(*g, a.type, true)) continue;
    if (firstUnconvertible.empty()) {
      firstUnconvertible = fmt::format("attribute {}: {}", base::Quote(a.name), MismatchMessage(*g, a.type));
    }
  }
  if (missing.size() == 1) return fmt::format("attribute {} is required", missing[0]);
  if (missing.size() > 1) return fmt::format("attributes {} are required", EnglishJoin(missing));
  if (!firstUnconvertible.empty()) return firstUnconvertible;
  // Every attribute is present and converts unsafely, yet the conversion failed, so no single
  // attribute is blamed.
  return "incorrect object attributes";
}

std::string Required(const Type& want) { return want.FriendlyNameForConstraint() + " required"; }

// Reports the first element, by index for a tuple or by quoted name for an object, that cannot
// convert even unsafely.
std::string MismatchStructuralToCollection(const Type& got, const Type& want) {
  if ((want.IsList() || want.IsSet()) && !got.IsTuple()) return Required(want);
  if (want.IsMap() && !got.IsObject()) return Required(want);
  const Type& wantElem = want.ElementType();
  if (got.IsTuple()) {
    const auto& elems = got.TupleElements();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (elems[i] == wantElem || CanConvert(elems[i], wantElem, true)) continue;
      return fmt::format("element {}: {}", i, MismatchMessage(elems[i], wantElem));
    }
  } else {
    for (const auto& a : got.Attributes()) {
      if (a.type == wantElem || CanConvert(a.type, wantElem, true)) continue;
      return fmt::format("element {}: {}", base::Quote(a.name), MismatchMessage(a.type, wantElem));
    }
  }
  // Each element converts on its own, so the failure lies in the elements not sharing one type.
  return "all elements must be " + wantElem.FriendlyNameForConstraint();
}

std::string MismatchCollections(const Type& got, const Type& want) {
  if ((want.IsList() || want.IsSet()) && !(got.IsList() || got.IsSet())) return Required(want);
  if (want.IsMap() && !got.IsMap()) return Required(want);
  const char* noun = want.IsList() ? "list element type" : (want.IsSet() ? "set element type" : "map element type");
  return fmt::format("incorrect {}: {}", noun, MismatchMessage(got.ElementType(), want.ElementType()));
}

}  // namespace

// Checks run from most to least specific; a tuple or object meeting a collection of any type can
// only have failed because its elements did not unify, hence the same-type messages.
std::string MismatchMessage(const Type& got, const Type& want) {
  if (got.IsObject() && want.IsObject()) return MismatchObjects(got, want);
  if (got.IsTuple() && want.IsList() && want.ElementType().IsDynamic()) {
    return "all list elements must have the same type";
  }
  if (got.IsTuple() && want.IsSet() && want.ElementType().IsDynamic()) {
    return "all set elements must have the same type";
  }
  if (got.IsObject() && want.IsMap() && want.ElementType().IsDynamic()) {
    return "all map elements must have the same type";
  }
  if ((got.IsTuple() || got.IsObject()) && want.IsCollection()) return MismatchStructuralToCollection(got, want);
  if (got.IsCollection() && want.IsCollection()) return MismatchCollections(got, want);
  return Required(want);
}

// Convert admits the conversions that can fail on the value; ConvertSafe refuses them.
Result<Value> Convert(const Value& v, const Type& want) { return ConvertTo(v, want, true); }

Result<Value> ConvertSafe(const Value& v, const Type& want) { return ConvertTo(v, want, false); }

namespace {

// Preference among candidate result types: string first, then the other
// primitives, lists before sets, the rest, and the dynamic type last.
int PreferenceRank(const Type& t) {
  // The general rule in UnifyImpl tries candidates in this order, so string wins whenever
  // everything converts to it.
  switch (t.kind()) {
    case Type::Kind::kString:
      return 0;
    case Type::Kind::kNumber:
    case Type::Kind::kBool:
      return 1;
    case Type::Kind::kList:
      return 2;
    case Type::Kind::kSet:
      return 3;
    case Type::Kind::kDynamic:
      return 9;
    default:
      return 4;
  }
}

// Unlike UnifyImpl, no types at all gives the dynamic type here, so empty tuples or objects still
// unify.
std::optional<Type> UnifyElements(std::vector<Type> elementTypes, bool unsafe) {
  if (elementTypes.empty()) return Type::Dynamic();
  return UnifyImpl(elementTypes, unsafe);
}

// First tries rules by the kinds present, counted below, then falls back to picking one of the
// given types that all the others convert to.
std::optional<Type> UnifyImpl(const std::vector<Type>& types, bool unsafe) {
  // Nothing to unify gives no type.
  if (types.empty()) return std::nullopt;
  bool allEqual = std::all_of(types.begin(), types.end(), [&](const Type& t) { return t == types.front(); });
  if (allEqual) return types.front();

  std::size_t maps = 0, lists = 0, sets = 0, objects = 0, tuples = 0, dynamics = 0;
  for (const auto& t : types) {
    switch (t.kind()) {
      case Type::Kind::kMap:
        ++maps;
        break;
      case Type::Kind::kList:
        ++lists;
        break;
      case Type::Kind::kSet:
        ++sets;
        break;
      case Type::Kind::kObject:
        ++objects;
        break;
      case Type::Kind::kTuple:
        ++tuples;
        break;
      case Type::Kind::kDynamic:
        ++dynamics;
        break;
      default:
        break;
    }
  }
  std::size_t n = types.size();

  // Collections of one kind: unify their element types.
  auto sameKind = [&](Type (*make)(Type)) -> std::optional<Type> {
    // Any open member makes the whole result open: [map(string), dynamic] gives dynamic. Otherwise
    // [list(string), list(number)] unifies the elements to string, giving list(string).
    if (dynamics > 0) return Type::Dynamic();
    std::vector<Type> elems;
    for (const auto& t : types) elems.push_back(t.ElementType());
    auto e = UnifyImpl(elems, unsafe);
    if (!e) return std::nullopt;
    return make(*e);
  };
  // Mixes of maps and objects, or of lists and tuples, without dynamic
  // members may become one collection of the unified element types, if
  // every member converts to it; otherwise the general rule below decides.
  auto mixed = [&](Type (*make)(Type)) -> std::optional<Type> {
    if (dynamics > 0) return std::nullopt;
    std::vector<Type> elems;
    for (const auto& t : types) {
      if (t.IsObject()) {
        for (const auto& a : t.Attributes()) elems.push_back(a.type);
      } else if (t.IsTuple()) {
        for (const auto& e : t.TupleElements()) elems.push_back(e);
      } else if (t.IsCollection()) {
        elems.push_back(t.ElementType());
      }
    }
    auto e = UnifyElements(std::move(elems), unsafe);
    if (!e) return std::nullopt;
    Type result = make(*e);
    for (const auto& t : types) {
      // Every member must convert to the built collection; if one does not, the general rule is
      // tried instead.
      if (!CanConvert(t, result, unsafe)) return std::nullopt;
    }
    return result;
  };
  // The element types of all members, unified, as one collection.
  auto allElements = [&](Type (*make)(Type)) -> std::optional<Type> {
    // Reached only when every member is an object or every member is a tuple, with no open
    // members, so the other branch sees only tuples.
    std::vector<Type> elems;
    for (const auto& t : types) {
      if (t.IsObject()) {
        for (const auto& a : t.Attributes()) elems.push_back(a.type);
      } else {
        for (const auto& e : t.TupleElements()) elems.push_back(e);
      }
    }
    auto e = UnifyElements(std::move(elems), unsafe);
    if (!e) return std::nullopt;
    return make(*e);
  };

  // Only maps (and open types) returns at once; a map and object mix falls through to the general
  // rule when `mixed` fails.
  if (maps > 0 && maps + dynamics == n) return sameKind(&Type::Map);
  if (maps > 0 && maps + objects + dynamics == n) {
    if (auto t = mixed(&Type::Map)) return t;
  } else if (lists > 0 && lists + dynamics == n) {
    return sameKind(&Type::List);
  } else if (lists > 0 && lists + tuples + dynamics == n) {
    if (auto t = mixed(&Type::List)) return t;
  } else if (sets > 0 && sets + dynamics == n) {
    return sameKind(&Type::Set);
  } else if (objects > 0 && objects + dynamics == n) {
    if (dynamics > 0) return Type::Dynamic();
    const auto& first = types.front().Attributes();
    // Attribute names are compared position by position, so both the names and their count must
    // match.
    bool sameNames = std::all_of(types.begin(), types.end(), [&](const Type& t) {
      const auto& attrs = t.Attributes();
      if (attrs.size() != first.size()) return false;
      for (std::size_t i = 0; i < attrs.size(); ++i) {
        if (attrs[i].name != first[i].name) return false;
      }
      return true;
    });
    // Objects with differing names become a map of all their attribute types unified: {a=string}
    // and {b=number} give map(string).
    if (!sameNames) return allElements(&Type::Map);
    std::vector<std::pair<std::string, Type>> attrs;
    // Same names: each attribute is unified column by column across the objects.
    for (std::size_t i = 0; i < first.size(); ++i) {
      std::vector<Type> column;
      for (const auto& t : types) column.push_back(t.Attributes()[i].type);
      auto u = UnifyImpl(column, unsafe);
      if (!u) return std::nullopt;
      attrs.emplace_back(first[i].name, std::move(*u));
    }
    return Type::Object(std::move(attrs));
  } else if (tuples > 0 && tuples + dynamics == n) {
    if (dynamics > 0) return Type::Dynamic();
    std::size_t len = types.front().TupleElements().size();
    bool sameLength = std::all_of(types.begin(), types.end(),
                                  [&](const Type& t) { return t.TupleElements().size() == len; });
    // Tuples of differing lengths become a list of all their elements unified.
    if (!sameLength) return allElements(&Type::List);
    std::vector<Type> elems;
    for (std::size_t i = 0; i < len; ++i) {
      std::vector<Type> column;
      for (const auto& t : types) column.push_back(t.TupleElements()[i]);
      auto u = UnifyImpl(column, unsafe);
      if (!u) return std::nullopt;
      elems.push_back(std::move(*u));
    }
    return Type::Tuple(std::move(elems));
  } else if (objects > 0 && tuples > 0) {
    // Objects and tuples together never unify.
    return std::nullopt;
  }

  // Otherwise one of the given types must take all the others.
  std::vector<Type> candidates = types;
  // The stable sort keeps the input order among equal ranks: for [number, bool] number is tried
  // first, but neither converts to the other, so there is no result.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Type& a, const Type& b) { return PreferenceRank(a) < PreferenceRank(b); });
  for (const auto& want : candidates) {
    bool all = std::all_of(types.begin(), types.end(),
                           [&](const Type& t) { return t == want || CanConvert(t, want, unsafe); });
    // Example: [number, string] tries string first; number converts to string, so string is the
    // result.
    if (all) return want;
  }
  return std::nullopt;
}

}  // namespace

// Unify admits only safe conversions among the types; UnifyUnsafe also admits those that can fail
// on the value.
std::optional<Type> Unify(const std::vector<Type>& types) { return UnifyImpl(types, false); }

std::optional<Type> UnifyUnsafe(const std::vector<Type>& types) { return UnifyImpl(types, true); }

}  // namespace quodra::platform::cty
