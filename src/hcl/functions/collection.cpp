/*
 * Builds the system's collection functions as cty functions through MakeFunction. Each gets a
 * description, fixed parameters, an optional variadic parameter, a return type and a lambda over
 * the checked arguments. Every parameter here accepts null, and each lambda maps nulls to a null,
 * empty or unchanged result itself. Lists and tuples are read through AsElements, and the results
 * are built with UniformList, UniformSet, ListVal or TupleVal depending on the element types. The
 * set functions share CommonElementType to agree on one element type, and SetWalk to test
 * membership in a single ordered pass.
 */
#include "hcl/functions/collection.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/large_buffer.h"
#include "base/strings.h"
#include "hcl/functions/params.h"

namespace quodra::hcl::functions {

cty::Function createLengthFunc() {
  return MakeFunction(
      "Returns the number of characters of a string or elements of a collection.",
      {Param("value", Type::Dynamic(), kAcceptsNull)}, std::nullopt, Type::Number(),
      [](const Args& args, const Type&) -> Outcome<Value> {
        const Value& v = args[0];
        // A null value has no length, so the result is a null number rather than an error.
        if (v.IsNull()) return Value::Null(Type::Number());
        const Type& t = v.type();
        if (t.kind() == Type::Kind::kString) {
          // Code points of the NFC text every string value already is.
          return Value::IntVal(static_cast<std::int64_t>(base::RuneCount(v.AsString())));
        }
        // Lists, tuples, sets and maps are all counted through Length.
        if (t.IsList() || t.IsTuple() || t.IsSet() || t.IsMap()) return v.Length();
        // Numbers, bools, objects and other kinds end here.
        return Error::New("collection must be a list, a map or a tuple");
      });
}

cty::Function createElementFunc() {
  return MakeFunction(
      "Returns the element at an index of a list or tuple, wrapping around its length.",
      {Param("list", Type::Dynamic(), kAcceptsNull), Param("index", Type::Number(), kAcceptsNull)}, std::nullopt,
      Type::Dynamic(), [](const Args& args, const Type&) -> Outcome<Value> {
        if (args[0].IsNull() || args[1].IsNull()) return Value::Null(Type::Dynamic());
        if (!IsListOrTuple(args[0])) return Error::New("element() can only be used with lists and tuples");
        const auto& elements = args[0].AsElements();
        // An empty list is refused because the modulo below would divide by zero.
        if (elements.empty()) return Error::New("cannot use element() on empty list");
        const auto n = static_cast<std::int64_t>(elements.size());
        const std::int64_t index = WholeNumber(args[1]);
        // Worked example with 3 elements: index 4 gives 1. Index -1 gives -1 % 3 = -1, then adding
        // 3 gives 2, the last element.
        std::int64_t pos = index % n;  // takes the sign of index
        if (pos < 0) pos += n;
        return elements[static_cast<std::size_t>(pos)];
      });
}

cty::Function createConcatFunc() {
  return MakeFunction(
      "Joins lists and tuples into one sequence.", {}, Param("lists", Type::Dynamic(), kAcceptsNull), Type::Dynamic(),
      [](const Args& args, const Type&) -> Outcome<Value> {
        Value::Elements all;
        // weight sums the Weight of the inputs, so the join stops with ResultTooLarge once it
        // passes kMaxValueWeight, before the elements are copied.
        std::uint64_t weight = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
          // Null arguments are skipped, so concat(null, [1]) gives [1].
          if (args[i].IsNull()) continue;
          if (!IsListOrTuple(args[i])) return Error::Format("argument {} is not a list or tuple", i + 1);
          if ((weight += args[i].Weight()) > cty::kMaxValueWeight) return cty::ResultTooLarge();
          const auto& elements = args[i].AsElements();
          all.insert(all.end(), elements.begin(), elements.end());
        }
        // When there is nothing to join (no arguments, or only nulls), the result is an empty list
        // of dynamic type.
        if (all.empty()) return Value::EmptyList(Type::Dynamic());
        // Example: [1] and [2] share the number type and give a list; [1] and ["a"] mix number and
        // string and give a tuple.
        const bool sameType = std::all_of(all.begin(), all.end(),
                                          [&](const Value& e) { return e.type() == all.front().type(); });
        if (sameType) return Value::ListVal(std::move(all));
        return Value::TupleVal(std::move(all));
      });
}

cty::Function createSliceFunc() {
  return MakeFunction(
      "Returns consecutive elements of a list or tuple as a list, clamping the indexes to its bounds.",
      {Param("list", Type::Dynamic(), kAcceptsNull), Param("start_index", Type::Number(), kAcceptsNull),
       Param("end_index", Type::Number(), kAcceptsNull)},
      std::nullopt, Type::Dynamic(), [](const Args& args, const Type&) -> Outcome<Value> {
        if (args[0].IsNull() || args[1].IsNull() || args[2].IsNull()) return Value::Null(Type::Dynamic());
        if (!IsListOrTuple(args[0])) return Error::New("slice() can only be used with lists and tuples");
        const auto& elements = args[0].AsElements();
        // Clamping trace for a 3-element list: slice(l, -2, 10) uses start 0 and end 3. slice(l,
        // 2, 1) has start >= end and gives an empty list.
        const std::int64_t start = std::max<std::int64_t>(WholeNumber(args[1]), 0);
        const std::int64_t end = std::min<std::int64_t>(WholeNumber(args[2]), static_cast<std::int64_t>(elements.size()));
        if (start >= end) return Value::EmptyList(Type::Dynamic());
        // UniformList's outcome for the chosen range, error included, is returned as it is.
        return UniformList(Value::Elements(elements.begin() + start, elements.begin() + end));
      });
}

cty::Function createChunkListFunc() {
  return MakeFunction(
      "Cuts a list or tuple into lists of a fixed size.",
      {Param("list", Type::Dynamic(), kAcceptsNull), Param("chunk_size", Type::Number(), kAcceptsNull)}, std::nullopt,
      Type::List(Type::Dynamic()), [](const Args& args, const Type&) -> Outcome<Value> {
        if (args[0].IsNull() || args[1].IsNull()) return Value::Null(Type::List(Type::Dynamic()));
        if (!IsListOrTuple(args[0])) return Error::New("chunklist() can only be used with lists and tuples");
        const std::int64_t size = WholeNumber(args[1]);
        // This is checked before the empty-list shortcut, so a size of 0 fails even for an empty
        // list.
        if (size <= 0) return Error::New("chunk size must be greater than 0");
        const auto& elements = args[0].AsElements();
        if (elements.empty()) return Value::EmptyList(Type::List(Type::Dynamic()));
        Value::Elements chunks;
        for (std::size_t i = 0; i < elements.size();) {
          // The last chunk takes what remains: 5 elements in chunks of 2 give sizes 2, 2 and 1.
          const std::size_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), elements.size() - i);
          auto chunk = UniformList(Value::Elements(elements.begin() + i, elements.begin() + i + take));
          // If UniformList refuses a chunk, the call ends with that error.
          if (!chunk.ok()) return chunk.error();
          chunks.push_back(std::move(chunk).value());
          i += take;
        }
        // Each chunk is a list itself, and the outer list is built from them the same way.
        return UniformList(std::move(chunks));
      });
}

namespace {

// The element type that the non-null sets share. A set whose element type is
// the dynamic pseudo-type (an empty set written as []) goes with any other.
Outcome<Type> CommonElementType(const std::vector<const Value*>& sets) {
  // Example: a set of strings and an empty dynamic set give string. Sets of strings and of numbers
  // fail, naming both types.
  Type common = Type::Dynamic();
  for (const Value* set : sets) {
    const Type& t = set->type().ElementType();
    if (t.IsDynamic()) continue;
    if (common.IsDynamic()) {
      common = t;
    } else if (t != common) {
      return Error::Format("given sets must all have the same element type, found {} and {}",
                           common.FriendlyName(), t.FriendlyName());
    }
  }
  return common;
}

// Asks whether a wholly known set holds each of a series of elements given
// in ascending set order (the elements of another set): its elements are
// kept in that order too, so one walk over both answers every question,
// and RawEquals decides among elements that the order ranks equal.
class SetWalk {
 public:
  explicit SetWalk(const Value& set) : elements_(set.AsElements()) {}

  bool Contains(const Value& element) {
    while (next_ < elements_.size() && cty::CompareSetOrder(elements_[next_], element) < 0) ++next_;
    // Several elements may rank equal in set order without being equal, so each one in that run is
    // compared with RawEquals. next_ stays at the run's start because the next question may rank
    // equal too.
    for (std::size_t i = next_; i < elements_.size() && cty::CompareSetOrder(elements_[i], element) == 0; ++i) {
      if (elements_[i].RawEquals(element)) return true;
    }
    return false;
  }

 private:
  // This refers into the set's own element storage, so the set must outlive the walk.
  const Value::Elements& elements_;
  std::size_t next_ = 0;
};

}  // namespace

cty::Function createSetIntersectionFunc() {
  return MakeFunction(
      "Returns the elements present in every given set.", {}, Param("sets", Type::Set(Type::Dynamic()), kAcceptsNull),
      Type::Set(Type::Dynamic()), [](const Args& args, const Type&) -> Outcome<Value> {
        std::vector<const Value*> sets;
        for (const auto& a : args) {
          // Null sets are ignored, so intersecting null with s gives s's elements.
          if (!a.IsNull()) sets.push_back(&a);
        }
        // With no non-null sets there is nothing to intersect, so the result is an empty set.
        if (sets.empty()) return Value::EmptySet(Type::Dynamic());
        auto element = CommonElementType(sets);
        if (!element.ok()) return element.error();
        for (const Value* set : sets) {
          // Whether an unknown element matches cannot be decided yet.
          if (!set->IsWhollyKnown()) return Value::Unknown(Type::Set(element.value()));
        }
        std::vector<SetWalk> others;
        // Each set after the first gets a walk. The first set's elements, already in ascending set
        // order, drive all of the walks.
        for (auto it = sets.begin() + 1; it != sets.end(); ++it) others.emplace_back(**it);
        Value::Elements common;
        base::ReserveLarge(common, sets.front()->AsElements().size());
        for (const auto& e : sets.front()->AsElements()) {
          // all_of stops at the first set that lacks e, so later walks are not advanced for that
          // element; they catch up on the next Contains call.
          if (std::all_of(others.begin(), others.end(), [&](SetWalk& other) { return other.Contains(e); })) {
            common.push_back(e);
          }
        }
        // With a single set, others is empty and every element is kept.
        return UniformSet(std::move(common));
      });
}

cty::Function createSetSubtractFunc() {
  return MakeFunction(
      "Returns the elements of the first set that are not in the second.",
      {Param("set1", Type::Set(Type::Dynamic()), kAcceptsNull), Param("set2", Type::Set(Type::Dynamic()), kAcceptsNull)},
      std::nullopt, Type::Set(Type::Dynamic()), [](const Args& args, const Type&) -> Outcome<Value> {
        // A null first set gives an empty set. A null second set subtracts nothing, so the first
        // set is returned unchanged, before any type check.
        if (args[0].IsNull()) return Value::EmptySet(Type::Dynamic());
        if (args[1].IsNull()) return args[0];
        auto element = CommonElementType({&args[0], &args[1]});
        if (!element.ok()) return element.error();
        // The known-check comes after the type check, so mismatched element types fail even for
        // unknown sets.
        if (!args[0].IsWhollyKnown() || !args[1].IsWhollyKnown()) return Value::Unknown(Type::Set(element.value()));
        SetWalk subtracted(args[1]);
        Value::Elements rest;
        base::ReserveLarge(rest, args[0].AsElements().size());
        for (const auto& e : args[0].AsElements()) {
          if (!subtracted.Contains(e)) rest.push_back(e);
        }
        return UniformSet(std::move(rest));
      });
}

cty::Function createCompactFunc() {
  return MakeFunction(
      "Removes null elements and empty strings from a list or tuple.", {Param("list", Type::Dynamic(), kAcceptsNull)},
      std::nullopt, Type::Dynamic(), [](const Args& args, const Type&) -> Outcome<Value> {
        const Value& list = args[0];
        // A null list compacts to an empty list, not to a null.
        if (list.IsNull()) return Value::EmptyList(Type::Dynamic());
        if (!IsListOrTuple(list)) return Error::New("compact() can only be used with lists and tuples");
        Value::Elements kept;
        for (const auto& e : list.AsElements()) {
          // An unknown element may turn out null or empty, so which elements
          // stay is not known yet.
          if (!e.IsKnown()) return list.type().IsList() ? Value::Unknown(list.type()) : Value::DynamicVal();
          if (e.IsNull()) continue;
          // Only strings count as empty here; elements such as 0 or false are kept.
          if (e.type().kind() == Type::Kind::kString && e.AsString().empty()) continue;
          kept.push_back(e);
        }
        // A tuple stays a tuple even when emptied. A list emptied of everything becomes an empty
        // dynamic list.
        if (list.type().IsTuple()) return Value::TupleVal(std::move(kept));
        if (kept.empty()) return Value::EmptyList(Type::Dynamic());
        return Value::ListVal(std::move(kept));
      });
}

cty::Function createZipMapFunc() {
  return MakeFunction(
      "Builds a map or object from a list of keys and a list of values.",
      {Param("keys", Type::List(Type::String()), kAcceptsNull), Param("values", Type::Dynamic(), kAcceptsNull)},
      std::nullopt, Type::Dynamic(), [](const Args& args, const Type&) -> Outcome<Value> {
        // If either side is null, the result is a null map of dynamic elements.
        if (args[0].IsNull() || args[1].IsNull()) return Value::Null(Type::Map(Type::Dynamic()));
        if (!IsListOrTuple(args[1])) return Error::New("values must be a list or tuple");
        const auto& keys = args[0].AsElements();
        const auto& values = args[1].AsElements();
        if (keys.size() != values.size()) return Error::New("keys and values lists must have the same length");
        // This comes after the length check, so zipmap([], [1]) fails while zipmap([], []) gives
        // an empty map.
        if (keys.empty()) return Value::EmptyMap(Type::Dynamic());
        Value::Entries entries;
        bool sameType = true;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          // The index in the message counts from zero.
          if (keys[i].IsNull()) return Error::Format("key {} is null; map keys must not be null", i);
          // The shape of the result depends on every key.
          if (!keys[i].IsKnown()) return Value::DynamicVal();
          // Example: keys "a" and "b" with values 1 and 2 give a map. With values 1 and "x" the
          // types differ, and an object results.
          sameType = sameType && values[i].type() == values.front().type();
          entries.emplace_back(keys[i].AsString(), values[i]);
        }
        if (sameType) return Value::MapVal(std::move(entries));
        return Value::ObjectVal(std::move(entries));
      });
}

}  // namespace quodra::hcl::functions
