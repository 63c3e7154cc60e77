// Value: a value of the typed value library.
//
// Every value has a Type and is in one of three states: known (it holds
// data), null (known to be absent, still typed), or unknown (a placeholder
// for a value not decided yet, also typed; the dynamic pseudo-type when even
// the type is open). A bare `null` is the null of the dynamic type.
//
// Collections hold their elements: a list, set or tuple a sequence, a map
// or object entries sorted by key (so maps iterate in ascending byte order).
// A set keeps its elements unique and ordered: strings by bytes, numbers by
// value, false before true, other known values by a fixed structural order;
// unknown elements (each distinct from every other) after the known ones and
// the null element last. A set holding unknown elements is itself known,
// but not wholly known: its length is unknown.
//
// Strings are NFC text when made (see text.h; invalid UTF-8 bytes are
// kept). Values are immutable; copies share their element storage, so
// passing values around is cheap and values are safe to share between
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/cty/number.h"
#include "platform/cty/type.h"

namespace quodra::platform::cty {

class Value {
 public:
  using Elements = std::vector<Value>;
  using Entry = std::pair<std::string, Value>;
  using Entries = std::vector<Entry>;

  // The null of the dynamic type (a bare `null`).
  Value();

  static Value Null(Type type);
  static Value Unknown(Type type);
  // The unknown value of the dynamic type.
  static Value DynamicVal();

  static Value StringVal(std::string_view s);
  static Value NumberVal(Number n);
  static Value IntVal(std::int64_t v);
  static Value BoolVal(bool b);
  static Value True() { return BoolVal(true); }
  static Value False() { return BoolVal(false); }

  // Lists, sets and maps take their element type from their elements, which
  // must all have exactly the same type; an empty collection needs the
  // element type named (EmptyList and friends). Errors name the mismatch.
  static base::Result<Value> ListVal(Elements elements);
  static Value EmptyList(Type element);
  // Equal known elements are merged; see the ordering above.
  static base::Result<Value> SetVal(Elements elements);
  static Value EmptySet(Type element);
  // Of two entries with the same key the later one counts.
  static base::Result<Value> MapVal(Entries entries);
  static Value EmptyMap(Type element);
  // Of two attributes with the same name the later one counts.
  static Value ObjectVal(Entries attributes);
  static Value TupleVal(Elements elements);
  static Value EmptyObject();
  static Value EmptyTuple();

  const Type& type() const noexcept { return type_; }
  bool IsNull() const noexcept { return state_ == State::kNull; }
  bool IsKnown() const noexcept { return state_ != State::kUnknown; }
  // Known, and so is everything inside.
  bool IsWhollyKnown() const noexcept;

  // Accessors for known, non-null values of the matching kind. Calling one
  // on another value is a programming error (std::bad_variant_access).
  bool AsBool() const;
  const Number& AsNumber() const;
  // The bytes of a string (NFC text, or kept invalid UTF-8).
  const std::string& AsString() const;
  // Elements of a list, set or tuple, in order.
  const Elements& AsElements() const;
  // Entries of a map or object, sorted by key.
  const Entries& AsEntries() const;

  // Number of elements of a known, non-null list, set, tuple, map or object.
  std::size_t LengthInt() const;
  // The length as a number value: unknown for an unknown collection and for
  // a set holding unknown elements.
  Value Length() const;
  // An object attribute or a map element by key, or nullptr.
  const Value* Find(std::string_view key) const;

  // About how many bytes the value would take if none of its parts were
  // shared: sizeof(Value) per value, plus the bytes of strings and of map
  // and object keys, saturating at UINT32_MAX. Known at construction, so
  // reading it costs nothing; what bounds the values an expression builds.
  std::uint64_t Weight() const noexcept { return weight_; }

  // Equality as the `==` operator sees it: an unknown on either side gives
  // an unknown bool, except that an unknown of a settled type differs from a
  // non-null known value of another type; two nulls are equal whatever their
  // types; a null never
  // equals a non-null; values of different types are not equal; numbers
  // compare as decimals (Number::Equal); lists, tuples, maps and objects
  // compare element by element in order, where the first unknown or unequal
  // pair decides; a set holding unknown elements gives an unknown bool.
  Value Equals(const Value& other) const;
  // True for the very same value: same type, same state, same content, with
  // unknowns equal only to unknowns of the same type.
  bool RawEquals(const Value& other) const;

  // The value as library source code, for diagnostics:
  // cty.StringVal("a"), cty.NumberIntVal(2), cty.NumberFloatVal(1.5),
  // cty.MustParseNumberVal("0.1"), cty.True, cty.NullVal(cty.String),
  // cty.UnknownVal(cty.Number), cty.DynamicVal,
  // cty.ListVal([]cty.Value{...}), cty.ListValEmpty(cty.String),
  // cty.MapVal(map[string]cty.Value{"k":...}), cty.ObjectVal(...),
  // cty.TupleVal(...), cty.EmptyObjectVal, cty.EmptyTupleVal.
  std::string GoString() const;

  // Builds a value from parts that already satisfy the invariants (element
  // types agree, set elements sorted and unique, entries sorted and unique).
  // For the library's own conversion code; other callers use the checked
  // factories above.
  static Value FromPartsUnchecked(Type type, Elements elements);
  static Value FromPartsUnchecked(Type type, Entries entries);

 private:
  enum class State : std::uint8_t { kKnown, kNull, kUnknown };
  // Strings are shared like collections, so copying a value never copies
  // its text.
  using StringPtr = std::shared_ptr<const std::string>;
  using ElementsPtr = std::shared_ptr<const Elements>;
  using EntriesPtr = std::shared_ptr<const Entries>;

  Value(Type type, State state) : type_(std::move(type)), state_(state) {}

  Type type_;
  State state_ = State::kNull;
  // Fits in the padding after state_.
  std::uint32_t weight_ = sizeof(Value);
  std::variant<std::monostate, bool, Number, StringPtr, ElementsPtr, EntriesPtr> data_;

  friend struct ValueAccess;
};

// The largest Weight() a value built by an expression or a function may
// have (128 MiB): beyond it evaluation fails instead of exhausting memory.
inline constexpr std::uint64_t kMaxValueWeight = std::uint64_t{128} << 20;

// The failure of a function whose result would weigh more than
// kMaxValueWeight; functions that can build a result much larger than their
// arguments check before they build it.
base::Error ResultTooLarge();

// The positions of `elements` in the set order (see the file comment),
// equal elements in position order: a stable sort without moving them.
std::vector<std::size_t> SetOrder(const Value::Elements& elements);

// The positions of `entries` ordered by key (by bytes), equal keys in
// position order.
std::vector<std::size_t> KeyOrder(const Value::Entries& entries);

// Sorts set elements into the set order (see the file comment) and merges
// equal known elements (and nulls), keeping the first of each.
void NormalizeSetElements(Value::Elements& elements);

// The set order of the file comment as a three-way comparison (<0, 0, >0).
// Wholly known values that compare 0 are RawEquals, except nulls of
// different types (all nulls compare 0); unknowns compare equal to each
// other. Sorting by it, or searching a set's elements with it, finds
// duplicates in n log n.
int CompareSetOrder(const Value& a, const Value& b);

}  // namespace quodra::platform::cty
