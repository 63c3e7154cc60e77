/*
 * Implements Type as a handle to an immutable, shared Rep that holds the kind, a cached flag
 * telling whether the dynamic pseudo-type appears anywhere inside, and either child types or
 * name-sorted attributes. Each factory builds the Rep once and computes that flag from the
 * children, so HasDynamicTypes costs one load. Primitive and empty types are function-local
 * statics, and callers receive copies of their handle. Accessors called on the wrong kind return
 * shared empty or dynamic fallbacks rather than failing. Equality first checks whether both
 * handles share one Rep, then compares the structure.
 */
#include "platform/cty/type.h"

#include <algorithm>

#include "base/format.h"

namespace quodra::platform::cty {

// Held only through shared_ptr<const Rep>, so it is never changed after a factory returns it and
// copies of a Type share it. For list, map and set, types holds exactly one entry; primitives
// leave both vectors empty.
struct Type::Rep {
  Kind kind = Kind::kDynamic;
  bool hasDynamic = false;
  std::vector<Type> types;           // element type (collections) or tuple elements
  std::vector<Attribute> attributes;  // object attributes, sorted by name
};

namespace {

std::shared_ptr<const Type::Rep> Primitive(Type::Kind kind) {
  auto rep = std::make_shared<Type::Rep>();
  rep->kind = kind;
  // Only the dynamic kind sets the flag, since primitives have no children that could carry it.
  rep->hasDynamic = kind == Type::Kind::kDynamic;
  return rep;
}

const std::vector<Attribute>& NoAttributes() {
  static const std::vector<Attribute> empty;
  return empty;
}

const std::vector<Type>& NoTypes() {
  static const std::vector<Type> empty;
  return empty;
}

// constraint picks the constraint wording; element is true only when recursing into a collection's
// element, so List(List(Dynamic())) reads "list of list of any single type". Objects and tuples do
// not recurse.
std::string FriendlyNameImpl(const Type& t, bool constraint, bool element) {
  switch (t.kind()) {
    case Type::Kind::kDynamic:
      if (!constraint) return "dynamic";
      return element ? "any single type" : "any type";
    case Type::Kind::kString:
      return "string";
    case Type::Kind::kNumber:
      return "number";
    case Type::Kind::kBool:
      return "bool";
    case Type::Kind::kList:
      return "list of " + FriendlyNameImpl(t.ElementType(), constraint, true);
    case Type::Kind::kMap:
      return "map of " + FriendlyNameImpl(t.ElementType(), constraint, true);
    case Type::Kind::kSet:
      return "set of " + FriendlyNameImpl(t.ElementType(), constraint, true);
    case Type::Kind::kObject:
      return "object";
    case Type::Kind::kTuple:
      return "tuple";
  }
  // Reached only if the kind holds a value outside the enumerators.
  return "dynamic";
}

}  // namespace

// Copies the dynamic singleton's handle, so every default-constructed Type shares one Rep and
// compares equal by pointer.
Type::Type() : Type(Dynamic()) {}

Type Type::Dynamic() {
  static const Type t(Primitive(Kind::kDynamic));
  return t;
}
Type Type::String() {
  static const Type t(Primitive(Kind::kString));
  return t;
}
Type Type::Number() {
  static const Type t(Primitive(Kind::kNumber));
  return t;
}
Type Type::Bool() {
  static const Type t(Primitive(Kind::kBool));
  return t;
}

namespace {

std::shared_ptr<const Type::Rep> Collection(Type::Kind kind, Type element) {
  auto rep = std::make_shared<Type::Rep>();
  rep->kind = kind;
  // The flag is inherited from the element, so List(Dynamic()) reports dynamic types while
  // List(String()) does not.
  rep->hasDynamic = element.HasDynamicTypes();
  rep->types.push_back(std::move(element));
  return rep;
}

}  // namespace

Type Type::List(Type element) { return Type(Collection(Kind::kList, std::move(element))); }
Type Type::Map(Type element) { return Type(Collection(Kind::kMap, std::move(element))); }
Type Type::Set(Type element) { return Type(Collection(Kind::kSet, std::move(element))); }

Type Type::Object(std::vector<std::pair<std::string, Type>> attributes) {
  auto rep = std::make_shared<Rep>();
  rep->kind = Kind::kObject;
  // Stable sort keeps input order among equal names; the last one wins.
  // Names already strictly ascending (an object value's) need no sort.
  auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  // True for equal as well as descending neighbours, so duplicate names also force the sort. For
  // {"b","a","b"} the stable sort gives a, b(first), b(second), and the loop below keeps one b
  // carrying the second's type.
  auto outOfOrder = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(attributes.begin(), attributes.end(), outOfOrder) != attributes.end()) {
    std::stable_sort(attributes.begin(), attributes.end(), byName);
  }
  rep->attributes.reserve(attributes.size());
  for (auto& [name, type] : attributes) {
    // After sorting, duplicates are adjacent, so comparing with the last kept attribute is enough
    // to let the later entry overwrite the earlier one.
    if (!rep->attributes.empty() && rep->attributes.back().name == name) {
      rep->attributes.back().type = std::move(type);
      continue;
    }
    rep->attributes.push_back(Attribute{std::move(name), std::move(type)});
  }
  // hasDynamic starts false from the Rep default and turns true if any attribute type carries
  // dynamic.
  for (const auto& a : rep->attributes) rep->hasDynamic = rep->hasDynamic || a.type.HasDynamicTypes();
  return Type(std::move(rep));
}

// Neither sorts nor merges. AttributeType's binary search and the index-wise comparison in
// operator== both depend on the caller's name order.
Type Type::ObjectOfSorted(std::vector<Attribute> attributes) {
  auto rep = std::make_shared<Rep>();
  rep->kind = Kind::kObject;
  rep->attributes = std::move(attributes);
  for (const auto& a : rep->attributes) rep->hasDynamic = rep->hasDynamic || a.type.HasDynamicTypes();
  return Type(std::move(rep));
}

Type Type::Tuple(std::vector<Type> elements) {
  auto rep = std::make_shared<Rep>();
  rep->kind = Kind::kTuple;
  // The flag is computed before the move, because elements is emptied once moved into the Rep.
  for (const auto& e : elements) rep->hasDynamic = rep->hasDynamic || e.HasDynamicTypes();
  rep->types = std::move(elements);
  return Type(std::move(rep));
}

Type Type::EmptyObject() {
  // Built once, so every empty object type shares this Rep.
  static const Type t = Object({});
  return t;
}

Type Type::EmptyTuple() {
  static const Type t = Tuple({});
  return t;
}

Type::Kind Type::kind() const noexcept { return rep_->kind; }

bool Type::IsPrimitive() const noexcept {
  Kind k = kind();
  return k == Kind::kString || k == Kind::kNumber || k == Kind::kBool;
}

bool Type::IsCollection() const noexcept {
  Kind k = kind();
  return k == Kind::kList || k == Kind::kMap || k == Kind::kSet;
}

const Type& Type::ElementType() const noexcept {
  // front() is valid because Collection always pushes exactly one element type.
  if (IsCollection()) return rep_->types.front();
  // A static, so the returned reference stays valid after the call.
  static const Type dynamic = Dynamic();
  return dynamic;
}

const std::vector<Attribute>& Type::Attributes() const noexcept {
  return IsObject() ? rep_->attributes : NoAttributes();
}

const Type* Type::AttributeType(std::string_view name) const noexcept {
  if (!IsObject()) return nullptr;
  const auto& attrs = rep_->attributes;
  // Binary search with a mixed comparator, which finds names in logarithmic time only because
  // attributes are kept sorted by name.
  auto it = std::lower_bound(attrs.begin(), attrs.end(), name,
                             [](const Attribute& a, std::string_view n) { return a.name < n; });
  if (it == attrs.end() || it->name != name) return nullptr;
  return &it->type;
}

const std::vector<Type>& Type::TupleElements() const noexcept { return IsTuple() ? rep_->types : NoTypes(); }

bool Type::HasDynamicTypes() const noexcept { return rep_->hasDynamic; }

std::string Type::FriendlyName() const { return FriendlyNameImpl(*this, false, false); }

std::string Type::FriendlyNameForConstraint() const { return FriendlyNameImpl(*this, true, false); }

std::string Type::GoString() const {
  switch (kind()) {
    case Kind::kDynamic:
      return "cty.DynamicPseudoType";
    case Kind::kString:
      return "cty.String";
    case Kind::kNumber:
      return "cty.Number";
    case Kind::kBool:
      return "cty.Bool";
    case Kind::kList:
      return "cty.List(" + ElementType().GoString() + ")";
    case Kind::kMap:
      return "cty.Map(" + ElementType().GoString() + ")";
    case Kind::kSet:
      return "cty.Set(" + ElementType().GoString() + ")";
    case Kind::kObject: {
      // The empty object gets its own spelling instead of an empty map literal.
      if (Attributes().empty()) return "cty.EmptyObject";
      std::string out = "cty.Object(map[string]cty.Type{";
      bool first = true;
      for (const auto& a : Attributes()) {
        if (!first) out += ", ";
        first = false;
        // Attributes come out in name order, so equal types always render the same text.
        out += base::Quote(a.name) + ":" + a.type.GoString();
      }
      return out + "})";
    }
    case Kind::kTuple: {
      // The empty tuple likewise gets its own spelling.
      if (TupleElements().empty()) return "cty.EmptyTuple";
      std::string out = "cty.Tuple([]cty.Type{";
      bool first = true;
      for (const auto& e : TupleElements()) {
        if (!first) out += ", ";
        first = false;
        out += e.GoString();
      }
      return out + "})";
    }
  }
  return "cty.DynamicPseudoType";
}

bool operator==(const Type& a, const Type& b) noexcept {
  // Singletons and copies share a Rep, so the common case returns without walking the structure.
  if (a.rep_ == b.rep_) return true;
  if (a.rep_->kind != b.rep_->kind) return false;
  switch (a.rep_->kind) {
    case Type::Kind::kList:
    case Type::Kind::kMap:
    case Type::Kind::kSet:
    case Type::Kind::kTuple:
      // Vector equality compares lengths and then each child with this operator, recursively, so
      // tuples of different arity are unequal.
      return a.rep_->types == b.rep_->types;
    case Type::Kind::kObject: {
      const auto& x = a.rep_->attributes;
      const auto& y = b.rep_->attributes;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Both attribute lists are sorted by name, so comparing position by position is enough.
        if (x[i].name != y[i].name || x[i].type != y[i].type) return false;
      }
      return true;
    }
    default:
      return true;  // primitives and dynamic: the kind says it all
  }
}

}  // namespace quodra::platform::cty
