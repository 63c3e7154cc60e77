// Collection functions: membership, indexing, keys and values, merging,
// sorting, de-duplication, flattening and set union.
#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/large_buffer.h"
#include "hcl/functions/stdlib_internal.h"
#include "platform/cty/convert.h"
#include "platform/cty/text_set.h"

namespace quodra::hcl::functions::stdlib_detail {

namespace {

using base::Error;
using platform::cty::ArgumentError;
using platform::cty::StaticReturnType;

// Maps and objects are not sequences: contains refuses them, and flatten keeps them as single
// elements.
bool IsSequence(const Type& t) { return t.IsList() || t.IsSet() || t.IsTuple(); }

Function Contains() {
  return MakeFunction(
      {Param("list", Type::Dynamic()), Param("value", Type::Dynamic())}, StaticReturnType(Type::Bool()),
      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        if (!IsSequence(args[0].type())) return Error::New("argument must be list, tuple, or set");
        // Equals gives an unknown bool when either side is unknown. Such a comparison cannot rule
        // out a match, so it is remembered instead of being counted as false.
        bool sawUnknown = false;
        for (const Value& element : args[0].AsElements()) {
          Value eq = args[1].Equals(element);
          if (!eq.IsKnown()) {
            sawUnknown = true;
          } else if (eq.AsBool()) {
            return Value::True();
          }
        }
        // contains([1, unknown], 1) gives true at the first element, while contains([1, unknown],
        // 2) gives unknown rather than false.
        return sawUnknown ? Value::Unknown(Type::Bool()) : Value::False();
      });
}

Function Index() {
  return MakeFunction(
      {Param("collection", Type::Dynamic()), Param("key", Type::Dynamic(), false, false, true)},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        const Type& collection = args[0].type();
        const Value& key = args[1];
        // A key of the dynamic pseudo-type is not refused by the key type checks below.
        bool keyOpen = key.type().IsDynamic();
        if (collection.IsTuple()) {
          if (key.type() != Type::Number() && !keyOpen) return Error::New("key for tuple must be number");
          // A tuple's elements can differ in type, so without a known index only the dynamic type
          // can be promised.
          if (!key.IsKnown()) return Type::Dynamic();
          auto index = WholeNumber(key);
          if (!index.ok()) return Error::Format("invalid key for tuple: {}", index.error().message());
          const auto& elements = collection.TupleElements();
          // A three-element tuple accepts 0 to 2, so key 3 or -1 is refused here, when the type is
          // decided, before any value is read.
          if (*index < 0 || *index >= static_cast<std::int64_t>(elements.size())) {
            return Error::Format("key must be between 0 and {} inclusive", elements.size());
          }
          return elements[static_cast<std::size_t>(*index)];
        }
        if (collection.IsList()) {
          if (key.type() != Type::Number() && !keyOpen) return Error::New("key for list must be number");
          // Lists and maps have a single element type, so the key's value does not affect the
          // result type.
          return collection.ElementType();
        }
        if (collection.IsMap()) {
          if (key.type() != Type::String() && !keyOpen) return Error::New("key for map must be string");
          return collection.ElementType();
        }
        return Error::New("collection must be a list, a map or a tuple");
      },
      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        const Value& collection = args[0];
        const Value& key = args[1];
        if (collection.type().IsMap()) {
          // A missing map key fails with the same message as an out-of-range index.
          if (const Value* found = collection.Find(key.AsString())) return *found;
          return Error::New("invalid index");
        }
        // Lists and tuples both end here and are checked against the value's length. A key for
        // which AsInt64 gives no value is refused like an out-of-range one.
        auto index = key.AsNumber().AsInt64();
        if (!index || *index < 0 || *index >= static_cast<std::int64_t>(collection.LengthInt())) {
          return Error::New("invalid index");
        }
        return collection.AsElements()[static_cast<std::size_t>(*index)];
      });
}

Function Keys() {
  return MakeFunction(
      {Param("inputMap", Type::Dynamic(), false, true)},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        const Type& t = args[0].type();
        if (t.IsMap()) return Type::List(Type::String());
        // The result has one string per attribute: an object with attributes a and b gives
        // tuple(string, string).
        if (t.IsObject()) return Type::Tuple(std::vector<Type>(t.Attributes().size(), Type::String()));
        return ArgumentError(0, Error::New("must have map or object type"));
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        const Value& m = args[0];
        Value::Elements keys;
        if (m.type().IsObject()) {
          // The attribute names come from the type, so they are known even
          // when the object is not.
          for (const auto& a : m.type().Attributes()) keys.push_back(Value::StringVal(a.name));
          return Value::TupleVal(std::move(keys));
        }
        // A map's keys are data, unlike an object's, so an unknown map gives an unknown list.
        if (!m.IsKnown()) return Value::Unknown(resultType);
        for (const auto& entry : m.AsEntries()) keys.push_back(Value::StringVal(entry.first));
        // An empty map gives an empty list typed as list of string.
        if (keys.empty()) return Value::EmptyList(Type::String());
        return Value::ListVal(std::move(keys));
      });
}

Function Values() {
  return MakeFunction(
      {Param("mapping", Type::Dynamic())},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        const Type& t = args[0].type();
        // A map gives a list of its element type. An object gives a tuple of its attribute types
        // in attribute order.
        if (t.IsMap()) return Type::List(t.ElementType());
        if (t.IsObject()) {
          std::vector<Type> types;
          for (const auto& a : t.Attributes()) types.push_back(a.type);
          return Type::Tuple(std::move(types));
        }
        return Error::New("values() requires a map as the first argument");
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        Value::Elements values;
        for (const auto& entry : args[0].AsEntries()) values.push_back(entry.second);
        // The type rule has already chosen list or tuple, and the value follows that choice.
        if (resultType.IsTuple()) return Value::TupleVal(std::move(values));
        if (values.empty()) return Value::EmptyList(resultType.ElementType());
        return Value::ListVal(std::move(values));
      });
}

Function Merge() {
  return MakeFunction(
      {},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        // merge() with no arguments gives an empty object.
        if (args.empty()) return Type::EmptyObject();
        std::vector<std::pair<std::string, Type>> attributes;
        bool sameTypes = true;
        bool attributesKnown = true;
        for (const Value& arg : args) {
          const Type& t = arg.type();
          // One argument of open type makes the whole result type open.
          if (t.IsDynamic()) return Type::Dynamic();
          if (!t.IsMap() && !t.IsObject()) {
            return Error::Format("arguments must be maps or objects, got {}", base::Quote(t.FriendlyName()));
          }
          if (t.IsObject() && !arg.IsNull()) {
            for (const auto& a : t.Attributes()) attributes.emplace_back(a.name, a.type);
          } else if (t.IsMap() && !arg.IsNull()) {
            // Only a known map's keys become attributes. An unknown, non-null map leaves the
            // attributes undecided.
            if (arg.IsKnown()) {
              for (const auto& entry : arg.AsEntries()) attributes.emplace_back(entry.first, t.ElementType());
            } else {
              attributesKnown = false;
            }
          }
          // Arguments that all share one type keep that type, so merging two map(string) values
          // gives map(string), not an object.
          if (t != args[0].type()) sameTypes = false;
        }
        bool allNull = std::all_of(args.begin(), args.end(), [](const Value& v) { return v.IsNull(); });
        // Nulls contribute no attributes: merging only nulls gives an empty
        // object (or an empty map of the maps' type).
        if (allNull && args[0].type().IsObject()) return Type::EmptyObject();
        if (sameTypes) return args[0].type();
        if (!attributesKnown) return Type::Dynamic();
        // Otherwise the result is an object built from the collected attributes. For example, an
        // object with a of type number and a map(string) holding key b give a:number and b:string.
        return Type::Object(std::move(attributes));
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        std::map<std::string, Value, std::less<>> merged;
        for (const Value& arg : args) {
          // Null arguments contribute no entries.
          if (arg.IsNull()) continue;
          // Later arguments overwrite earlier keys: merge({a=1,b=2},{b=3}) gives a=1, b=3. The
          // std::map also orders the keys by name.
          for (const auto& entry : arg.AsEntries()) merged.insert_or_assign(entry.first, entry.second);
        }
        Value::Entries entries(merged.begin(), merged.end());
        if (resultType.IsMap()) {
          // An empty result map keeps the element type the type rule chose.
          if (entries.empty()) return Value::EmptyMap(resultType.ElementType());
          return Value::MapVal(std::move(entries));
        }
        return Value::ObjectVal(std::move(entries));
      },
      Param("maps", Type::Dynamic(), true, false, true));
}

Function Sort() {
  return MakeFunction(
      {Param("list", Type::List(Type::String()), false, true)}, StaticReturnType(Type::List(Type::String())),
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        const Value& list = args[0];
        // One unknown element makes the whole order unknown, so nothing is sorted.
        if (!list.IsWhollyKnown()) return Value::Unknown(resultType);
        const auto& elements = list.AsElements();
        // An empty list is returned unchanged and keeps its type.
        if (elements.empty()) return list;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (elements[i].IsNull()) {
            return Error::Format("given list element {} is null; a null string cannot be sorted", i);
          }
          texts.push_back(elements[i].AsString());
        }
        // std::sort compares std::string byte by byte, so b, B, a sorts to B, a, b.
        std::sort(texts.begin(), texts.end());
        Value::Elements sorted;
        for (const auto& t : texts) sorted.push_back(Value::StringVal(t));
        return Value::ListVal(std::move(sorted));
      });
}

// The first of each text of a list of strings, in list order, found by
// hashing (the only null a string list can hold is a null string: the
// first of those is kept too).
base::Result<Value> DistinctStrings(const Value::Elements& elements) {
  // Sized from the element count. textAt gives the set the text at a stored position whenever it
  // compares texts.
  platform::cty::TextSet seen(elements.size());
  auto textAt = [&](std::size_t i) -> std::string_view { return elements[i].AsString(); };
  std::vector<bool> keep(elements.size(), false);
  std::size_t kept = 0;
  bool sawNull = false;
  // The hashes of the next kAhead texts, whose slots are being fetched.
  constexpr std::size_t kAhead = 16;
  // Works as a ring buffer: the hash for element i sits in slot i % 16, written by fetch(i)
  // sixteen iterations before it is read.
  std::uint32_t ahead[kAhead];
  auto fetch = [&](std::size_t i) {
    // Nulls get no hash. Their slot is never read either, because the null branch below does not
    // use it.
    if (i >= elements.size() || elements[i].IsNull()) return;
    ahead[i % kAhead] = platform::cty::TextSet::Hash(elements[i].AsString());
    seen.Prefetch(ahead[i % kAhead]);
  };
  for (std::size_t i = 0; i < kAhead; ++i) fetch(i);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Value& e = elements[i];
    // A null is first only when sawNull was still false before exchange set it. A string is first
    // when Insert answers with its own position i; for a, b, a, the third Insert answers 0.
    bool first = e.IsNull() ? !std::exchange(sawNull, true) : seen.Insert(ahead[i % kAhead], e.AsString(), i, textAt) == i;
    // Must come after the Insert, because fetch(i + 16) overwrites slot i % 16, which this
    // iteration has just read.
    fetch(i + kAhead);
    if (first) {
      keep[i] = true;
      ++kept;
    }
  }
  Value::Elements out;
  // Reserves exactly the kept count from the first pass, so the second pass copies without growing
  // the vector.
  base::ReserveLarge(out, kept);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (keep[i]) out.push_back(elements[i]);
  }
  return Value::ListVal(std::move(out));
}

Function Distinct() {
  return MakeFunction(
      {Param("list", Type::List(Type::Dynamic()))},
      [](const std::vector<Value>& args) -> Outcome<Type> { return args[0].type(); },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        const Value& list = args[0];
        if (!list.IsWhollyKnown()) return Value::Unknown(resultType);
        const auto& elements = list.AsElements();
        // Returns an empty list typed with the element type, since there is no element to build
        // from.
        if (elements.empty()) return Value::EmptyList(resultType.ElementType());
        // String lists take the hashing path. Every other element type goes through the set-order
        // sort below.
        if (resultType.ElementType().kind() == Type::Kind::kString) return DistinctStrings(elements);
        // Positions sorted by the set order bring equal elements together;
        // the first of each run of RawEquals elements is kept, in list order.
        const std::vector<std::size_t> byValue = platform::cty::SetOrder(elements);
        std::vector<bool> keep(elements.size(), false);
        std::vector<std::size_t> firsts;  // of the current run
        // Each pass finds one run [start, end) of positions whose elements compare equal in set
        // order. For [2, 1, 2], positions 0 and 2 form one run.
        for (std::size_t start = 0; start < byValue.size();) {
          std::size_t end = start + 1;
          while (end < byValue.size() &&
                 platform::cty::CompareSetOrder(elements[byValue[start]], elements[byValue[end]]) == 0) {
            ++end;
          }
          // Within a run the positions ascend; usually all are RawEquals.
          firsts.clear();
          for (std::size_t k = start; k < end; ++k) {
            const Value& e = elements[byValue[k]];
            // Each element is compared only with the kept firsts of its own run, so the work grows
            // quadratically only with the length of a run.
            bool seen = std::any_of(firsts.begin(), firsts.end(),
                                    [&](std::size_t f) { return elements[f].RawEquals(e); });
            if (!seen) {
              firsts.push_back(byValue[k]);
              keep[byValue[k]] = true;
            }
          }
          start = end;
        }
        Value::Elements kept;
        kept.reserve(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)));
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (keep[i]) kept.push_back(elements[i]);
        }
        return Value::ListVal(std::move(kept));
      });
}

// Appends the elements of a list, set or tuple to `out`, replacing nested
// lists, sets and tuples by their elements at every depth. False when the
// result cannot be known yet (an unknown nested sequence, an element of
// open type, a set of unknown length); a null nested sequence is kept as an
// element.
bool FlattenInto(const Value& sequence, Value::Elements& out) {
  // A set whose length is not yet known cannot be laid out into definite positions.
  if (!sequence.Length().IsKnown()) return false;
  for (const Value& element : sequence.AsElements()) {
    // An unknown value of open type might turn out to be a sequence, so it cannot be passed
    // through as a single element.
    if (!element.IsKnown() && element.type().IsDynamic()) return false;
    if (IsSequence(element.type()) && !element.IsNull()) {
      // Recurses one level per nesting, so [[1, [2]], 3] yields 1, 2, 3. A failure at any depth
      // makes the whole flatten unknown.
      if (!element.IsKnown() || !FlattenInto(element, out)) return false;
    } else {
      // Non-sequences, maps and null nested sequences are appended whole, so [[1], a null list]
      // yields 1 and then the null.
      out.push_back(element);
    }
  }
  return true;
}

Function Flatten() {
  return MakeFunction(
      {Param("list", Type::Dynamic())},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        // Partly unknown input defers everything, including the not-a-sequence check, which is why
        // the implementation repeats that check.
        if (!args[0].IsWhollyKnown()) return Type::Dynamic();
        if (!IsSequence(args[0].type())) return Error::New("can only flatten lists, sets and tuples");
        Value::Elements flat;
        if (!FlattenInto(args[0], flat)) return Type::Dynamic();
        std::vector<Type> types;
        for (const Value& v : flat) types.push_back(v.type());
        // The tuple records each flat element's own type, so mixed elements such as 1 and "a" are
        // allowed.
        return Type::Tuple(std::move(types));
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        if (!IsSequence(args[0].type())) return Error::New("can only flatten lists, sets and tuples");
        Value::Elements flat;
        // When the flat elements cannot be known yet, the result is an unknown of the type the
        // rule chose.
        if (!FlattenInto(args[0], flat)) return Value::Unknown(resultType);
        return Value::TupleVal(std::move(flat));
      });
}

Function SetUnion() {
  return MakeFunction(
      {Param("first_set", Type::Set(Type::Dynamic()), false, false, true)},
      [](const std::vector<Value>& args) -> Outcome<Type> {
        std::vector<Type> elementTypes;
        for (const Value& arg : args) {
          const Type& element = arg.type().ElementType();
          // Empty sets of open element type convert to any set.
          if (arg.IsKnown() && arg.LengthInt() == 0 && element.IsDynamic()) continue;
          elementTypes.push_back(element);
        }
        // Reached when all arguments were such empty sets; the result is set(dynamic).
        if (elementTypes.empty()) return Type::Set(Type::Dynamic());
        auto unified = platform::cty::UnifyUnsafe(elementTypes);
        if (!unified) return Error::New("given sets must all have compatible element types");
        return Type::Set(*unified);
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        Value::Elements all;
        for (std::size_t i = 0; i < args.size(); ++i) {
          // Every argument, including the empty ones skipped above, is converted to the unified
          // set type. A failed conversion is reported against that argument's position.
          auto converted = platform::cty::Convert(args[i], resultType);
          if (!converted.ok()) return ArgumentError(i, converted.error());
          for (const Value& e : converted->AsElements()) all.push_back(e);
        }
        // An empty union keeps the element type the type rule chose.
        if (all.empty()) return Value::EmptySet(resultType.ElementType());
        return Value::SetVal(std::move(all));
      },
      Param("other_sets", Type::Set(Type::Dynamic()), false, false, true));
}

}  // namespace

const std::vector<NamedFunction>& CollectionFunctions() {
  // Pairs each table name with its builder. StandardFunction calls the builder on every lookup, so
  // no definition is shared between lookups.
  static const std::vector<NamedFunction> functions = {
      {"contains", Contains}, {"index", Index},       {"keys", Keys},       {"values", Values},
      {"merge", Merge},       {"sort", Sort},         {"distinct", Distinct}, {"flatten", Flatten},
      {"setunion", SetUnion},
  };
  return functions;
}

}  // namespace quodra::hcl::functions::stdlib_detail
