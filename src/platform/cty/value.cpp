/*
 * Builds, orders and compares Value, which pairs a Type with a state (known, unknown or null) and
 * a variant holding a bool, a Number, or a shared pointer to a string, an element vector or an
 * entry vector. ValueAccess reaches Value's private constructor and fields to attach data and a
 * weight, an estimate of memory that adds sizeof(Value), each child's weight and each key's or
 * text's length, and saturates at UINT32_MAX. Constructors normalize their input: strings become
 * NFC, map and object entries are sorted by key with the later duplicate winning, and set elements
 * are sorted by CompareSetOrder with wholly known duplicates merged. Find, Equals and RawEquals
 * rely on those orders. TextOrder, a radix sort on sixteen-byte prefixes, serves both key sorting
 * and the sorting of sets of strings.
 */
#include "platform/cty/value.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"
#include "base/large_buffer.h"
#include "platform/cty/text.h"

namespace quodra::platform::cty {

using base::Error;
using base::Result;

namespace {

// The 64-bit sum is clamped rather than wrapped: a total of 4,294,967,000 plus 1,000 yields
// 4,294,967,295.
std::uint32_t AddWeight(std::uint64_t total, std::uint64_t more) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total + more, UINT32_MAX));
}

}  // namespace

struct ValueAccess {
  // Weight starts at one Value's size and adds each element's own weight, which already counts
  // that element's children.
  static Value Make(Type type, Value::Elements elements) {
    Value v(std::move(type), Value::State::kKnown);
    std::uint64_t weight = sizeof(Value);
    for (const Value& e : elements) weight = AddWeight(weight, e.weight_);
    v.weight_ = static_cast<std::uint32_t>(weight);
    v.data_ = std::make_shared<const Value::Elements>(std::move(elements));
    return v;
  }
  static Value Make(Type type, Value::Entries entries) {
    Value v(std::move(type), Value::State::kKnown);
    std::uint64_t weight = sizeof(Value);
    // Each entry adds its key's length as well as its value's weight.
    for (const auto& [key, e] : entries) weight = AddWeight(weight, e.weight_ + key.size());
    v.weight_ = static_cast<std::uint32_t>(weight);
    v.data_ = std::make_shared<const Value::Entries>(std::move(entries));
    return v;
  }
  // Clamps the weight into 32 bits through AddWeight.
  static void SetWeight(Value& v, std::uint64_t weight) { v.weight_ = AddWeight(weight, 0); }
};

namespace {

// Eight bytes of `text` from `from`, big-endian and zero-padded: comparing
// two of these orders the texts as their bytes do, up to a tie.
std::uint64_t TextBytes(std::string_view text, std::size_t from) {
  // For "abc" from 0 the bytes a, b and c land in the top three bytes and the other five are zero;
  // past the end of text, every byte is zero.
  std::uint64_t bytes = 0;
  for (std::size_t i = from; i < from + 8; ++i) {
    bytes = (bytes << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  return bytes;
}

// A text's sort key: its first sixteen bytes and its length, so texts
// that short are ordered without reading them again (at a million elements
// they lie all over the heap). 24 bytes, so a million keys stay below the
// size the allocator would map afresh on every call.
struct TextKey {
  // Bytes 0 to 7 of the text; low holds bytes 8 to 15.
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t length;  // saturated: past 16 only "longer" matters
  // Index of the text in the caller's sequence, used to reread the text and to break ties.
  std::uint32_t position;
};

// Byte `b` (0..15) of a key's sixteen-byte prefix.
unsigned PrefixByte(const TextKey& k, unsigned b) {
  // b below 8 reads high, otherwise low. The shift puts the wanted byte at the bottom: b = 0
  // shifts high by 56, and b = 9 shifts low by 48.
  const std::uint64_t half = b < 8 ? k.high : k.low;
  return static_cast<unsigned>(half >> (56 - 8 * (b % 8))) & 0xffu;
}

// Sorts [first, last), whose keys agree on the prefix bytes before `byte`,
// by `less` (which orders by the prefix first): a most-significant-byte
// radix sort on the prefix, so the work grows with the length of the
// prefix the keys share rather than with log n, handing small buckets and
// keys agreeing on the whole prefix to `less`. Keys move into their
// buckets in place (each swap puts one key where it belongs), so no second
// array is needed.
template <typename Less>
void SortTextKeys(TextKey* first, TextKey* last, unsigned byte, const Less& less) {
  for (;;) {
    const auto n = static_cast<std::size_t>(last - first);
    // Small ranges go to std::sort. At byte 16 the prefix is exhausted, so only less, using length
    // or the full text, can order the keys.
    if (n <= 64 || byte == 16) {
      std::sort(first, last, less);
      return;
    }
    std::size_t count[256] = {};
    for (const TextKey* k = first; k != last; ++k) ++count[PrefixByte(*k, byte)];
    // When every key shares this byte, the loop moves on to the next byte without moving anything,
    // looping instead of recursing.
    if (count[PrefixByte(*first, byte)] == n) {  // one bucket: nothing to move
      ++byte;
      continue;
    }
    // Prefix sums over count: bucket b occupies [next[b], end[b]), and next[b] advances as the
    // bucket fills.
    std::size_t next[256];  // the next place to fill in each bucket
    std::size_t end[256];
    std::size_t at = 0;
    for (unsigned b = 0; b < 256; ++b) {
      next[b] = at;
      at += count[b];
      end[b] = at;
    }
    // Takes the key at bucket b's next unfilled slot and, while it belongs to another bucket hb,
    // swaps it into hb's next slot. Every swap fixes one key in its final bucket, and the loop
    // ends when the held key belongs to b.
    for (unsigned b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        TextKey held = first[next[b]];
        for (unsigned hb = PrefixByte(held, byte); hb != b; hb = PrefixByte(held, byte)) {
          std::swap(held, first[next[hb]++]);
        }
        first[next[b]++] = held;
      }
    }
    std::size_t from = 0;
    for (unsigned b = 0; b < 256; ++b) {
      // Only buckets holding more than one key recurse, one byte further on, so the recursion is
      // at most sixteen levels deep.
      if (count[b] > 1) SortTextKeys(first + from, first + from + count[b], byte + 1, less);
      from += count[b];
    }
    return;
  }
}

// The positions 0..n-1 ordered by the text `textAt(i)`, equal texts in
// position order.
template <typename TextAt>
std::vector<std::size_t> TextOrder(std::size_t n, const TextAt& textAt) {
  std::vector<TextKey> keys;
  base::ReserveLarge(keys, n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view text = textAt(i);
    // The length is saturated into 32 bits; above sixteen only "longer than the prefix" matters to
    // less.
    keys.push_back({TextBytes(text, 0), TextBytes(text, 8),
                    static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX)),
                    static_cast<std::uint32_t>(i)});
  }
  auto less = [&](const TextKey& a, const TextKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // With equal prefixes, a text longer than sixteen bytes can differ only after the prefix, so
    // the full texts are compared. For example, two texts of lengths 17 and 20 sharing their first
    // sixteen bytes are told apart here.
    if (a.length > 16 || b.length > 16) {
      if (int c = textAt(a.position).compare(textAt(b.position))) return c < 0;
    } else if (a.length != b.length) {
      return a.length < b.length;  // the same bytes, one followed by NULs
    }
    // Equal texts fall back to position, which makes the order stable.
    return a.position < b.position;
  };
  SortTextKeys(keys.data(), keys.data() + n, 0, less);
  std::vector<std::size_t> order;
  base::ReserveLarge(order, n);
  for (const TextKey& key : keys) order.push_back(key.position);
  return order;
}

// Sorts entries by key; of equal keys the later entry wins.
void SortEntries(Value::Entries& entries) {
  auto outOfOrder = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  // Keys already strictly ascending contain no duplicates, so nothing needs to move.
  if (std::adjacent_find(entries.begin(), entries.end(), outOfOrder) == entries.end()) return;
  // Equal keys keep their input order, which is what lets the compaction below keep the later one.
  std::vector<std::size_t> order = KeyOrder(entries);
  // Moved into that order in place, one cycle of the permutation at a time
  // (a position done points at itself), so no second table is made.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Value::Entry held = std::move(entries[start]);
    std::size_t to = start;
    while (order[to] != start) {
      std::size_t from = order[to];
      entries[to] = std::move(entries[from]);
      order[to] = to;
      to = from;
    }
    entries[to] = std::move(held);
    order[to] = to;
  }
  // Duplicates are now adjacent in input order. Each one overwrites the value of the entry kept
  // before it, and the surviving entries slide down to close the gaps.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      entries[kept - 1].second = std::move(entries[i].second);
    } else if (kept++ != i) {
      entries[kept - 1] = std::move(entries[i]);
    }
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

// Set order rank of a value's state: known < unknown < null.
int StateRank(const Value& v) {
  // Null is checked first, so a null value ranks as null whatever IsKnown reports for it.
  if (v.IsNull()) return 2;
  if (!v.IsKnown()) return 1;
  return 0;
}

// Lexicographic order: the first unequal element decides, and otherwise the shorter sequence comes
// first.
int CompareSequences(const Value::Elements& x, const Value::Elements& y) {
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = CompareSetOrder(x[i], y[i])) return c;
  }
  return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

}  // namespace

// A structural total order used for set elements; unknowns compare equal to
// each other here (merging treats them separately).
int CompareSetOrder(const Value& a, const Value& b) {
  int ra = StateRank(a), rb = StateRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  // Two nulls, or two unknowns, compare equal whatever their types.
  if (ra != 0) return 0;
  // Values of differing types only meet inside dynamic-typed structures;
  // order them by type text so the order is still total.
  if (a.type() != b.type()) {
    // Compared as text, so a type's place in the order follows its GoString spelling.
    std::string ta = a.type().GoString(), tb = b.type().GoString();
    return ta < tb ? -1 : (ta > tb ? 1 : 0);
  }
  switch (a.type().kind()) {
    case Type::Kind::kString: {
      int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Type::Kind::kNumber:
      if (a.AsNumber() == b.AsNumber()) return 0;
      return Number::Compare(a.AsNumber(), b.AsNumber());
    case Type::Kind::kBool:
      // false orders before true.
      return static_cast<int>(a.AsBool()) - static_cast<int>(b.AsBool());
    case Type::Kind::kList:
    case Type::Kind::kSet:
    case Type::Kind::kTuple:
      return CompareSequences(a.AsElements(), b.AsElements());
    case Type::Kind::kMap:
    case Type::Kind::kObject: {
      // Entries are sorted by key, so pairs are compared in step: first the key, then the value.
      const auto& x = a.AsEntries();
      const auto& y = b.AsEntries();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = x[i].first.compare(y[i].first)) return c < 0 ? -1 : 1;
        if (int c = CompareSetOrder(x[i].second, y[i].second)) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case Type::Kind::kDynamic:
      return 0;
  }
  return 0;
}

namespace {

// True when the value or anything nested inside it is unknown.
bool ContainsUnknown(const Value& v) { return !v.IsWhollyKnown(); }

std::string GoFloat(double d) {
  // Go's %#v of a float64 is its shortest 'g' form.
  return base::FormatFloatG(d);
}

std::string NumberGoString(const Number& n) {
  // Numbers that fit an int64 print as integers.
  if (auto i = n.AsInt64()) return fmt::format("cty.NumberIntVal({})", *i);
  if (n.IsInfinity()) return n.Sign() < 0 ? "cty.NumberFloatVal(-Inf)" : "cty.NumberFloatVal(+Inf)";
  double d = n.ToDouble();
  // The float form is used only when the double converts back to exactly the same Number;
  // otherwise the quoted exact text is printed.
  if (std::isfinite(d) && Number::Compare(Number::FromDouble(d), n) == 0) {
    return fmt::format("cty.NumberFloatVal({})", GoFloat(d));
  }
  return fmt::format("cty.MustParseNumberVal({})", base::Quote(n.ToString()));
}

}  // namespace

Error ResultTooLarge() {
  // The shift by 20 turns the weight limit into whole MiB.
  return Error::Format("the result would take more than {} MiB, the most one value may take", kMaxValueWeight >> 20);
}

std::vector<std::size_t> KeyOrder(const Value::Entries& entries) {
  return TextOrder(entries.size(), [&](std::size_t i) -> std::string_view { return entries[i].first; });
}

std::vector<std::size_t> SetOrder(const Value::Elements& elements) {
  // When every element is a known string, the radix text sort is used; any other mix falls back to
  // a stable comparison sort on CompareSetOrder.
  const bool texts = std::all_of(elements.begin(), elements.end(), [](const Value& e) {
    return e.IsKnown() && e.type().kind() == Type::Kind::kString;
  });
  if (texts) {
    return TextOrder(elements.size(), [&](std::size_t i) -> std::string_view { return elements[i].AsString(); });
  }
  std::vector<std::size_t> order(elements.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return CompareSetOrder(elements[a], elements[b]) < 0; });
  return order;
}

void NormalizeSetElements(Value::Elements& elements) {
  // Elements already in strictly ascending order (the result of most set
  // operations) have nothing to sort or merge.
  auto notBefore = [](const Value& a, const Value& b) { return CompareSetOrder(a, b) >= 0; };
  // The early exit needs strict ascent, so equal neighbours also lead to the merge below.
  if (std::adjacent_find(elements.begin(), elements.end(), notBefore) == elements.end()) return;
  Value::Elements out;
  base::ReserveLarge(out, elements.size());
  for (std::size_t i : SetOrder(elements)) {
    Value& e = elements[i];
    // Merges only wholly known elements that compare equal. Unknowns compare equal in
    // CompareSetOrder but are all kept, one element each.
    if (!out.empty() && e.IsKnown() && out.back().IsKnown() && !ContainsUnknown(e) && !ContainsUnknown(out.back()) &&
        CompareSetOrder(out.back(), e) == 0) {
      continue;
    }
    out.push_back(std::move(e));
  }
  elements = std::move(out);
}

// A default Value is a null of the dynamic type.
Value::Value() : type_(Type::Dynamic()), state_(State::kNull) {}

Value Value::Null(Type type) { return Value(std::move(type), State::kNull); }

Value Value::Unknown(Type type) { return Value(std::move(type), State::kUnknown); }

Value Value::DynamicVal() { return Unknown(Type::Dynamic()); }

Value Value::StringVal(std::string_view s) {
  Value v(Type::String(), State::kKnown);
  // NFC normalization makes canonically equal strings byte-equal, so later byte comparisons agree;
  // the weight counts the normalized bytes.
  std::string text = NormalizeNFC(s);
  ValueAccess::SetWeight(v, sizeof(Value) + text.size());
  v.data_ = std::make_shared<const std::string>(std::move(text));
  return v;
}

Value Value::NumberVal(Number n) {
  Value v(Type::Number(), State::kKnown);
  v.data_ = std::move(n);
  return v;
}

Value Value::IntVal(std::int64_t i) { return NumberVal(Number::FromInt64(i)); }

Value Value::BoolVal(bool b) {
  Value v(Type::Bool(), State::kKnown);
  v.data_ = b;
  return v;
}

namespace {

Error MixedElementTypes(const char* kind, const Type& first, const Type& other) {
  return Error::Format("inconsistent {} element types ({} then {})", kind, first.GoString(), other.GoString());
}

}  // namespace

Result<Value> Value::ListVal(Elements elements) {
  // An empty vector gives no element type to infer, which is why EmptyList takes one explicitly.
  if (elements.empty()) return Error::New("a list value needs at least one element; use an empty list of a type");
  Type elem = elements.front().type();
  for (const auto& e : elements) {
    // Element types must match exactly, with no unification: a number followed by a string fails,
    // and the message names both types.
    if (e.type() != elem) return MixedElementTypes("list", elem, e.type());
  }
  return ValueAccess::Make(Type::List(elem), std::move(elements));
}

Value Value::EmptyList(Type element) { return ValueAccess::Make(Type::List(std::move(element)), Elements{}); }

Result<Value> Value::SetVal(Elements elements) {
  if (elements.empty()) return Error::New("a set value needs at least one element; use an empty set of a type");
  Type elem = elements.front().type();
  for (const auto& e : elements) {
    if (e.type() != elem) return MixedElementTypes("set", elem, e.type());
  }
  // Normalized only after the type check, so sorting compares elements of a single type.
  NormalizeSetElements(elements);
  return ValueAccess::Make(Type::Set(elem), std::move(elements));
}

Value Value::EmptySet(Type element) { return ValueAccess::Make(Type::Set(std::move(element)), Elements{}); }

Result<Value> Value::MapVal(Entries entries) {
  if (entries.empty()) return Error::New("a map value needs at least one element; use an empty map of a type");
  Type elem = entries.front().second.type();
  for (const auto& e : entries) {
    if (e.second.type() != elem) return MixedElementTypes("map", elem, e.second.type());
  }
  SortEntries(entries);
  return ValueAccess::Make(Type::Map(elem), std::move(entries));
}

Value Value::EmptyMap(Type element) { return ValueAccess::Make(Type::Map(std::move(element)), Entries{}); }

// Entries are sorted and merged first, so the attribute list handed to ObjectOfSorted is already
// name-ordered and unique.
Value Value::ObjectVal(Entries attributes) {
  SortEntries(attributes);
  std::vector<Attribute> types;
  base::ReserveLarge(types, attributes.size());
  for (const auto& a : attributes) types.push_back(Attribute{a.first, a.second.type()});
  return ValueAccess::Make(Type::ObjectOfSorted(std::move(types)), std::move(attributes));
}

Value Value::TupleVal(Elements elements) {
  std::vector<Type> types;
  types.reserve(elements.size());
  for (const auto& e : elements) types.push_back(e.type());
  // The tuple type records each element's type, position by position.
  return ValueAccess::Make(Type::Tuple(std::move(types)), std::move(elements));
}

Value Value::EmptyObject() { return ValueAccess::Make(Type::EmptyObject(), Entries{}); }

Value Value::EmptyTuple() { return ValueAccess::Make(Type::EmptyTuple(), Elements{}); }

// No type check, sorting or merging is done: the caller must supply elements that match type and,
// for sets, are already normalized.
Value Value::FromPartsUnchecked(Type type, Elements elements) {
  return ValueAccess::Make(std::move(type), std::move(elements));
}

// Likewise, entries must already be sorted by key with each key once, because Find and Equals rely
// on that.
Value Value::FromPartsUnchecked(Type type, Entries entries) {
  return ValueAccess::Make(std::move(type), std::move(entries));
}

bool Value::IsWhollyKnown() const noexcept {
  if (state_ == State::kUnknown) return false;
  // A null has no children, so it counts as wholly known.
  if (state_ == State::kNull) return true;
  if (const auto* e = std::get_if<ElementsPtr>(&data_)) {
    for (const auto& v : **e) {
      if (!v.IsWhollyKnown()) return false;
    }
  } else if (const auto* m = std::get_if<EntriesPtr>(&data_)) {
    for (const auto& kv : **m) {
      if (!kv.second.IsWhollyKnown()) return false;
    }
  }
  return true;
}

// std::get throws std::bad_variant_access when the data holds another alternative.
bool Value::AsBool() const { return std::get<bool>(data_); }
const Number& Value::AsNumber() const { return std::get<Number>(data_); }
const std::string& Value::AsString() const { return *std::get<StringPtr>(data_); }
const Value::Elements& Value::AsElements() const { return *std::get<ElementsPtr>(data_); }
const Value::Entries& Value::AsEntries() const { return *std::get<EntriesPtr>(data_); }

// Returns 0 for any value whose data is neither an element vector nor an entry vector.
std::size_t Value::LengthInt() const {
  if (const auto* e = std::get_if<ElementsPtr>(&data_)) return (*e)->size();
  if (const auto* m = std::get_if<EntriesPtr>(&data_)) return (*m)->size();
  return 0;
}

Value Value::Length() const {
  if (!IsKnown()) return Unknown(Type::Number());
  // While a set holds a partly unknown element, its count is not final: such elements are never
  // merged with others, so some of them could yet turn out to be duplicates.
  if (type_.IsSet()) {
    for (const auto& e : AsElements()) {
      if (!e.IsWhollyKnown()) return Unknown(Type::Number());
    }
  }
  return IntVal(static_cast<std::int64_t>(LengthInt()));
}

const Value* Value::Find(std::string_view key) const {
  const auto* m = std::get_if<EntriesPtr>(&data_);
  if (m == nullptr) return nullptr;
  const auto& entries = **m;
  // Binary search, which depends on entries being sorted by key.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries.end() || it->first != key) return nullptr;
  return &it->second;
}

Value Value::Equals(const Value& other) const {
  if (!IsKnown() || !other.IsKnown()) {
    // An unknown differs from a known value of another type, unless the
    // known one is null (nulls of all types are equal) or the unknown's type
    // is still open.
    if (IsKnown() != other.IsKnown()) {
      const Value& known = IsKnown() ? *this : other;
      const Value& unknown = IsKnown() ? other : *this;
      if (!known.IsNull() && !unknown.type().HasDynamicTypes() && known.type() != unknown.type()) return False();
    }
    // Two unknowns, or an unknown that could still match the known value, give an unknown bool.
    return Unknown(Type::Bool());
  }
  // A null equals only another null, whatever the two types are.
  if (IsNull() || other.IsNull()) return BoolVal(IsNull() && other.IsNull());
  if (type_ != other.type_) return False();
  switch (type_.kind()) {
    case Type::Kind::kString:
      return BoolVal(AsString() == other.AsString());
    case Type::Kind::kNumber:
      return BoolVal(AsNumber() == other.AsNumber());
    case Type::Kind::kBool:
      return BoolVal(AsBool() == other.AsBool());
    case Type::Kind::kSet: {
      // Both sets are normalized, so once everything is known, equal sets hold equal elements at
      // the same indexes.
      if (!IsWhollyKnown() || !other.IsWhollyKnown()) return Unknown(Type::Bool());
      const auto& x = AsElements();
      const auto& y = other.AsElements();
      if (x.size() != y.size()) return False();
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (CompareSetOrder(x[i], y[i]) != 0) return False();
      }
      return True();
    }
    case Type::Kind::kList:
    case Type::Kind::kTuple: {
      const auto& x = AsElements();
      const auto& y = other.AsElements();
      if (x.size() != y.size()) return False();
      for (std::size_t i = 0; i < x.size(); ++i) {
        Value eq = x[i].Equals(y[i]);
        // The first element that is not equal decides, returning either false or unknown. So [1,
        // unknown] against [2, x] returns false before the unknown is reached.
        if (!eq.IsKnown() || !eq.AsBool()) return eq;
      }
      return True();
    }
    case Type::Kind::kMap:
    case Type::Kind::kObject: {
      const auto& x = AsEntries();
      const auto& y = other.AsEntries();
      if (x.size() != y.size()) return False();
      for (std::size_t i = 0; i < x.size(); ++i) {
        // All keys are checked before any value, so differing key sets give false even when some
        // values are unknown.
        if (x[i].first != y[i].first) return False();
      }
      for (std::size_t i = 0; i < x.size(); ++i) {
        Value eq = x[i].second.Equals(y[i].second);
        if (!eq.IsKnown() || !eq.AsBool()) return eq;
      }
      return True();
    }
    case Type::Kind::kDynamic:
      break;
  }
  return False();
}

bool Value::RawEquals(const Value& other) const {
  // Unlike Equals, this compares identity, including state, and never yields unknown: two unknowns
  // of the same type are raw-equal.
  if (type_ != other.type_ || state_ != other.state_) return false;
  if (state_ != State::kKnown) return true;
  switch (type_.kind()) {
    case Type::Kind::kString:
      return AsString() == other.AsString();
    case Type::Kind::kNumber:
      return AsNumber() == other.AsNumber();
    case Type::Kind::kBool:
      return AsBool() == other.AsBool();
    case Type::Kind::kList:
    case Type::Kind::kSet:
    case Type::Kind::kTuple: {
      const auto& x = AsElements();
      const auto& y = other.AsElements();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!x[i].RawEquals(y[i])) return false;
      }
      return true;
    }
    case Type::Kind::kMap:
    case Type::Kind::kObject: {
      const auto& x = AsEntries();
      const auto& y = other.AsEntries();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !x[i].second.RawEquals(y[i].second)) return false;
      }
      return true;
    }
    case Type::Kind::kDynamic:
      return true;
  }
  return false;
}

std::string Value::GoString() const {
  // Nulls and unknowns print their type, since they carry no data.
  if (state_ == State::kNull) return "cty.NullVal(" + type_.GoString() + ")";
  if (state_ == State::kUnknown) {
    if (type_.IsDynamic()) return "cty.DynamicVal";
    return "cty.UnknownVal(" + type_.GoString() + ")";
  }
  auto sequence = [](const Elements& elems) {
    std::string out = "[]cty.Value{";
    for (std::size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out += ", ";
      out += elems[i].GoString();
    }
    return out + "}";
  };
  auto entries = [](const Entries& es) {
    std::string out = "map[string]cty.Value{";
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (i > 0) out += ", ";
      out += base::Quote(es[i].first) + ":" + es[i].second.GoString();
    }
    return out + "}";
  };
  switch (type_.kind()) {
    case Type::Kind::kString:
      return "cty.StringVal(" + base::Quote(AsString()) + ")";
    case Type::Kind::kNumber:
      return NumberGoString(AsNumber());
    case Type::Kind::kBool:
      return AsBool() ? "cty.True" : "cty.False";
    case Type::Kind::kList:
      // Empty collections have no elements to show, so the element type is printed instead.
      if (AsElements().empty()) return "cty.ListValEmpty(" + type_.ElementType().GoString() + ")";
      return "cty.ListVal(" + sequence(AsElements()) + ")";
    case Type::Kind::kSet:
      if (AsElements().empty()) return "cty.SetValEmpty(" + type_.ElementType().GoString() + ")";
      return "cty.SetVal(" + sequence(AsElements()) + ")";
    case Type::Kind::kTuple:
      if (AsElements().empty()) return "cty.EmptyTupleVal";
      return "cty.TupleVal(" + sequence(AsElements()) + ")";
    case Type::Kind::kMap:
      if (AsEntries().empty()) return "cty.MapValEmpty(" + type_.ElementType().GoString() + ")";
      return "cty.MapVal(" + entries(AsEntries()) + ")";
    case Type::Kind::kObject:
      if (AsEntries().empty()) return "cty.EmptyObjectVal";
      return "cty.ObjectVal(" + entries(AsEntries()) + ")";
    case Type::Kind::kDynamic:
      break;
  }
  // Reached for a known value of the dynamic kind.
  return "cty.DynamicVal";
}

}  // namespace quodra::platform::cty
