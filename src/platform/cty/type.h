// Type: the types of the typed value library.
//
// Primitive types (string, number, bool), collection types with one element
// type (list, map, set), structural types (object: named attributes of their
// own types; tuple: positions of their own types) and the dynamic
// pseudo-type, a placeholder that any type satisfies (the type of a bare
// null and of a value whose type is not known yet).
//
// Types are immutable and compared structurally. A Type is a small handle
// (one shared pointer); the primitive types are shared singletons.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quodra::platform::cty {

class Type;

// One attribute of an object type. Object attributes are kept sorted by name.
struct Attribute;

class Type {
 public:
  enum class Kind : std::uint8_t { kDynamic, kString, kNumber, kBool, kList, kMap, kSet, kObject, kTuple };

  // The dynamic pseudo-type.
  Type();

  static Type Dynamic();
  static Type String();
  static Type Number();
  static Type Bool();
  static Type List(Type element);
  static Type Map(Type element);
  static Type Set(Type element);
  // Attribute names are unique; a later entry of the same name replaces an
  // earlier one. The order of the input does not matter.
  static Type Object(std::vector<std::pair<std::string, Type>> attributes);
  // The same from attributes already sorted by name, each name once.
  static Type ObjectOfSorted(std::vector<Attribute> attributes);
  static Type Tuple(std::vector<Type> elements);
  static Type EmptyObject();
  static Type EmptyTuple();

  Kind kind() const noexcept;
  bool IsDynamic() const noexcept { return kind() == Kind::kDynamic; }
  bool IsPrimitive() const noexcept;
  bool IsList() const noexcept { return kind() == Kind::kList; }
  bool IsMap() const noexcept { return kind() == Kind::kMap; }
  bool IsSet() const noexcept { return kind() == Kind::kSet; }
  bool IsObject() const noexcept { return kind() == Kind::kObject; }
  bool IsTuple() const noexcept { return kind() == Kind::kTuple; }
  // List, map or set.
  bool IsCollection() const noexcept;

  // The element type of a list, map or set (dynamic for other kinds).
  const Type& ElementType() const noexcept;
  // The attributes of an object, sorted by name (empty for other kinds).
  const std::vector<Attribute>& Attributes() const noexcept;
  // The type of an object attribute, or nullptr.
  const Type* AttributeType(std::string_view name) const noexcept;
  // The element types of a tuple (empty for other kinds).
  const std::vector<Type>& TupleElements() const noexcept;

  // True when the dynamic pseudo-type appears anywhere in this type.
  bool HasDynamicTypes() const noexcept;

  // "string", "number", "bool", "dynamic", "list of string", "map of
  // number", "set of bool", "object", "tuple".
  std::string FriendlyName() const;
  // The same, but written for a type used as a constraint: the dynamic
  // pseudo-type reads "any type" at the top and "any single type" as an
  // element type ("list of any single type").
  std::string FriendlyNameForConstraint() const;
  // The type as library source code: "cty.String", "cty.List(cty.Number)",
  // "cty.Object(map[string]cty.Type{\"a\":cty.Bool})", "cty.EmptyTuple",
  // "cty.DynamicPseudoType".
  std::string GoString() const;

  friend bool operator==(const Type& a, const Type& b) noexcept;
  friend bool operator!=(const Type& a, const Type& b) noexcept { return !(a == b); }

  struct Rep;

 private:
  explicit Type(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Attribute {
  std::string name;
  Type type;
};

}  // namespace quodra::platform::cty
