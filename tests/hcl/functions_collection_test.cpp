// Collection functions of the expression table, and the helpers the other
// functions_*_test.cpp files share (declared there).
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hcl/functions/registry.h"
#include "hcl/functions_cases.h"
#include "platform/cty/function.h"

namespace quodra::hcl::functions {
namespace table_test {

using platform::cty::Number;

// Want and the builders below are shared with the other functions_*_test.cpp files through
// functions_cases.h. Want uses GoString, so an expected value and a call result compare as text
// that includes their types.
std::string Want(const Value& v) { return v.GoString(); }

Value S(std::string_view s) { return Value::StringVal(s); }
// The parse result is dereferenced without a check, so decimal has to be valid number text.
Value N(std::string_view decimal) { return Value::NumberVal(*Number::Parse(decimal)); }
// value() unwraps the constructor's result, so the elements given here and to SetOf and M must be
// acceptable to it, for instance all of one type.
Value L(std::vector<Value> elements) { return Value::ListVal(std::move(elements)).value(); }
Value T(std::vector<Value> elements) { return Value::TupleVal(std::move(elements)); }
Value SetOf(std::vector<Value> elements) { return Value::SetVal(std::move(elements)).value(); }
Value M(Value::Entries entries) { return Value::MapVal(std::move(entries)).value(); }
Value O(Value::Entries entries) { return Value::ObjectVal(std::move(entries)); }

std::string Failed(std::string_view function, std::string_view reason) {
  // For example, Failed("length", "x") gives error: Call to function "length" failed: x. with the
  // trailing period added here, so reasons are written without one.
  return "error: Call to function \"" + std::string(function) + "\" failed: " + std::string(reason) + ".";
}

std::string Invalid(std::string_view param, std::string_view reason) {
  // Matches the detail of an argument refused for a parameter before the call runs; the period is
  // again appended here.
  return "error: Invalid value for \"" + std::string(param) + "\" parameter: " + std::string(reason) + ".";
}

namespace {

std::string Show(const platform::cty::CallResult& r) {
  if (r.ok()) return r.value.GoString();
  // Only the first diagnostic's detail is kept and its summary is dropped, so these strings carry
  // no summary, unlike the acceptance test's outcomes.
  return "error: " + r.diagnostics.front().detail;
}

}  // namespace

std::string CallByName(const std::string& function, std::vector<Value> args) {
  // The function-local static builds the registry once, on first use, and every call from every
  // test in the binary shares it.
  static const Registry registry = NewRegistry();
  const auto& table = registry.GetFunctions();
  auto it = table.find(function);
  // An unknown name returns text that never starts with "error: ", so such a case fails its
  // comparison rather than crashing.
  if (it == table.end()) return "no function " + function;
  return Show(it->second.Call(function, std::move(args)));
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The previous value is captured before any change so the destructor can restore it; old_ stays
  // empty when the variable was not set.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    // The overwrite flag 1 replaces any existing value.
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before construction is unset again, even when this object had set
  // it.
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The index is derived from the element's address within the vector, so the third row reports
    // case 2.
    SCOPED_TRACE(c.function + " case " + std::to_string(&c - cases.data()));
    EXPECT_EQ(CallByName(c.function, c.args), c.want);
  }
}

}  // namespace table_test

namespace {

using namespace table_test;

// Cases contrast this with typed nulls: length gives an unknown for it but a null number for a
// null list of strings.
const Value kNull;  // a bare null literal

TEST(CollectionFunctionsTest, Length) {
  // Strings count characters after normalisation: e followed by a combining accent composes to one
  // character, while q has no composed form and stays two. Lists, tuples and maps are counted, but
  // objects are refused.
  RunCases({
      {"length", {S("q\u0301")}, Want(Value::IntVal(2))},  // no precomposed form
      {"length", {S("e\u0301")}, Want(Value::IntVal(1))},  // normalised to é
      {"length", {S("héllo")}, Want(Value::IntVal(5))},
      {"length", {L({S("a"), S("b"), S("c")})}, Want(Value::IntVal(3))},
      {"length", {T({N("1"), S("a")})}, Want(Value::IntVal(2))},
      {"length", {M({{"a", N("1")}, {"b", N("2")}})}, Want(Value::IntVal(2))},
      {"length", {O({{"a", N("1")}})}, Failed("length", "collection must be a list, a map or a tuple")},
      {"length", {N("5")}, Failed("length", "collection must be a list, a map or a tuple")},
      {"length", {Value::Null(Type::List(Type::String()))}, Want(Value::Null(Type::Number()))},
      {"length", {kNull}, Want(Value::DynamicVal())},
  });
}

TEST(CollectionFunctionsTest, ElementWrapsAround) {
  const Value abc = L({S("a"), S("b"), S("c")});
  // Indexes wrap modulo the length: 3 gives a, -4 gives c. Fractions truncate, so 4.9 becomes 4
  // and 4 mod 3 is 1, giving b. 1e30 becomes 9223372036854775807, whose remainder by 3 is also 1.
  RunCases({
      {"element", {abc, N("3")}, Want(S("a"))},
      {"element", {abc, N("-1")}, Want(S("c"))},
      {"element", {abc, N("-3")}, Want(S("a"))},
      {"element", {abc, N("-4")}, Want(S("c"))},
      {"element", {abc, N("4.9")}, Want(S("b"))},
      {"element", {abc, N("1e30")}, Want(S("b"))},  // clamped to the int64 limit first
      {"element", {T({N("1"), S("x")}), N("1")}, Want(S("x"))},
      {"element", {Value::EmptyList(Type::String()), N("0")}, Failed("element", "cannot use element() on empty list")},
      {"element", {S("abc"), N("0")}, Failed("element", "element() can only be used with lists and tuples")},
      {"element", {Value::Null(Type::List(Type::String())), N("0")}, Want(Value::Null(Type::Dynamic()))},
  });
}

TEST(CollectionFunctionsTest, ConcatShapes) {
  // Lists with different element types concatenate to a tuple, while tuples whose elements share a
  // type give a list. A typed null argument is skipped, but a bare null makes the whole result
  // unknown.
  RunCases({
      {"concat", {L({N("1")}), L({S("a")})}, Want(T({N("1"), S("a")}))},
      {"concat", {T({S("a")}), T({S("b"), S("c")})}, Want(L({S("a"), S("b"), S("c")}))},
      {"concat", {}, Want(Value::EmptyList(Type::Dynamic()))},
      {"concat", {Value::EmptyList(Type::String()), Value::EmptyTuple()}, Want(Value::EmptyList(Type::Dynamic()))},
      {"concat", {Value::Null(Type::List(Type::String())), L({S("a")})}, Want(L({S("a")}))},
      {"concat", {L({S("a")}), kNull}, Want(Value::DynamicVal())},
      {"concat", {L({S("a")}), S("b")}, Failed("concat", "argument 2 is not a list or tuple")},
  });
}

TEST(CollectionFunctionsTest, SliceClamps) {
  const Value abc = T({S("a"), S("b"), S("c")});
  // Bounds clamp to the collection, so -5 becomes 0 and 100 becomes 3, and a start past the end
  // gives an empty list. The result is a list, so a tuple slice fails only when the chosen range
  // mixes types: 0 to 2 holds a number and a string, 1 to 2 does not.
  RunCases({
      {"slice", {abc, N("-5"), N("100")}, Want(L({S("a"), S("b"), S("c")}))},
      {"slice", {abc, N("1"), N("2")}, Want(L({S("b")}))},
      {"slice", {abc, N("2"), N("1")}, Want(Value::EmptyList(Type::Dynamic()))},
      {"slice", {T({N("1"), S("a")}), N("0"), N("2")},
       Failed("slice", "all list elements must have the same type, found number and string")},
      {"slice", {T({N("1"), S("a")}), N("1"), N("2")}, Want(L({S("a")}))},
      {"slice", {S("abc"), N("0"), N("1")}, Failed("slice", "slice() can only be used with lists and tuples")},
      {"slice", {abc, Value::Null(Type::Number()), N("1")}, Want(Value::Null(Type::Dynamic()))},
  });
}

TEST(CollectionFunctionsTest, ChunkList) {
  const Value five = L({N("1"), N("2"), N("3"), N("4"), N("5")});
  const Value chunks = L({L({N("1"), N("2")}), L({N("3"), N("4")}), L({N("5")})});
  // Size 2.9 truncates to 2 and gives the same chunks, while a size above the length gives one
  // chunk holding the whole list. Size 0 fails even for an empty list.
  RunCases({
      {"chunklist", {five, N("2")}, Want(chunks)},
      {"chunklist", {five, N("2.9")}, Want(chunks)},
      {"chunklist", {five, N("10")}, Want(L({five}))},
      {"chunklist", {Value::EmptyList(Type::Number()), N("0")}, Failed("chunklist", "chunk size must be greater than 0")},
      {"chunklist", {Value::EmptyList(Type::Number()), N("3")}, Want(Value::EmptyList(Type::List(Type::Dynamic())))},
      {"chunklist", {S("x"), N("1")}, Failed("chunklist", "chunklist() can only be used with lists and tuples")},
      {"chunklist", {T({N("1"), S("a")}), N("2")},
       Failed("chunklist", "all list elements must have the same type, found number and string")},
      {"chunklist", {Value::Null(Type::List(Type::Number())), N("2")},
       Want(Value::Null(Type::List(Type::Dynamic())))},
  });
}

TEST(CollectionFunctionsTest, SetIntersectionAndSubtract) {
  const Value nullSet = Value::Null(Type::Set(Type::String()));
  // With no arguments or only null sets, setintersection gives an empty set. A null among other
  // arguments is ignored: the third case still keeps b. An unknown element makes the result an
  // unknown set. For setsubtract, a null first set gives an empty set and a null second set
  // removes nothing.
  RunCases({
      {"setintersection", {}, Want(Value::EmptySet(Type::Dynamic()))},
      {"setintersection", {nullSet, nullSet}, Want(Value::EmptySet(Type::Dynamic()))},
      {"setintersection", {T({S("a"), S("b")}), L({S("b"), S("c")}), nullSet}, Want(SetOf({S("b")}))},
      {"setintersection", {T({S("a")}), T({S("b")})}, Want(Value::EmptySet(Type::Dynamic()))},
      {"setintersection", {T({S("a")}), Value::EmptyTuple()}, Want(Value::EmptySet(Type::Dynamic()))},
      {"setintersection", {T({S("a")}), T({N("1")})},
       Failed("setintersection", "given sets must all have the same element type, found string and number")},
      {"setintersection", {T({S("a")}), L({Value::Unknown(Type::String())})},
       Want(Value::Unknown(Type::Set(Type::String())))},
      {"setsubtract", {T({S("a"), S("b")}), T({S("a")})}, Want(SetOf({S("b")}))},
      {"setsubtract", {T({S("a"), S("b")}), nullSet}, Want(SetOf({S("a"), S("b")}))},
      {"setsubtract", {nullSet, T({S("a")})}, Want(Value::EmptySet(Type::Dynamic()))},
      {"setsubtract", {T({S("a")}), Value::EmptyTuple()}, Want(SetOf({S("a")}))},
      {"setsubtract", {T({S("a")}), T({S("a")})}, Want(Value::EmptySet(Type::Dynamic()))},
  });
}

TEST(CollectionFunctionsTest, Compact) {
  // Only empty strings and nulls are dropped, and a single space survives. A list stays a list and
  // a tuple stays a tuple, and a typed null list gives an empty list.
  RunCases({
      {"compact", {L({S("a"), S(" "), S(""), Value::Null(Type::String())})}, Want(L({S("a"), S(" ")}))},
      {"compact", {T({N("1"), S(""), kNull})}, Want(T({N("1")}))},
      {"compact", {T({S(""), kNull})}, Want(Value::EmptyTuple())},
      {"compact", {L({S("")})}, Want(Value::EmptyList(Type::Dynamic()))},
      {"compact", {Value::Null(Type::List(Type::String()))}, Want(Value::EmptyList(Type::Dynamic()))},
      {"compact", {L({S("a"), Value::Unknown(Type::String())})}, Want(Value::Unknown(Type::List(Type::String())))},
      {"compact", {S("a")}, Failed("compact", "compact() can only be used with lists and tuples")},
  });
}

TEST(CollectionFunctionsTest, ZipMap) {
  // For a repeated key the later value wins, so a maps to 2. Values of one type give a map and
  // mixed types give an object.
  RunCases({
      {"zipmap", {T({S("a"), S("a")}), T({N("1"), N("2")})}, Want(M({{"a", N("2")}}))},
      {"zipmap", {T({S("a"), S("b")}), T({N("1"), S("x")})}, Want(O({{"a", N("1")}, {"b", S("x")}}))},
      // A replaced value still counts when deciding between map and object.
      {"zipmap", {T({S("a"), S("a")}), T({S("x"), N("2")})}, Want(O({{"a", N("2")}}))},
      {"zipmap", {Value::EmptyTuple(), Value::EmptyTuple()}, Want(Value::EmptyMap(Type::Dynamic()))},
      {"zipmap", {T({S("a")}), T({N("1"), N("2")})}, Failed("zipmap", "keys and values lists must have the same length")},
      {"zipmap", {T({S("a")}), S("x")}, Failed("zipmap", "values must be a list or tuple")},
      {"zipmap", {L({Value::Null(Type::String())}), T({N("1")})},
       Failed("zipmap", "key 0 is null; map keys must not be null")},
      {"zipmap", {Value::Null(Type::List(Type::String())), T({N("1")})}, Want(Value::Null(Type::Map(Type::Dynamic())))},
  });
}

// The sorting and searching versions of distinct, setintersection and
// setsubtract give what comparing every pair of elements gives, order
// included, on inputs with many repeats, numbers written differently and
// nested values.
TEST(CollectionFunctionsTest, DistinctAndSetFunctionsAgreeWithPairwiseComparison) {
  // The fixed seed makes every run draw the same inputs, so a failure repeats exactly.
  std::mt19937 rng(7);
  auto element = [&]() -> Value {
    // k ranges over 60 values, so 400 draws repeat often. Odd values of k are written with a
    // trailing .0, and objects and tuples reduce k further so their fields collide more.
    int k = static_cast<int>(rng() % 60);
    switch (rng() % 4) {
      case 0: return S("s" + std::to_string(k));
      case 1: return N(k % 2 == 0 ? std::to_string(k) : std::to_string(k) + ".0");
      case 2: return Value::ObjectVal({{"a", N(std::to_string(k % 7))}, {"b", S(std::to_string(k % 5))}});
      default: return Value::TupleVal({S(std::to_string(k % 9)), N(std::to_string(k % 3))});
    }
  };
  // The reference checks membership by comparing with every element through RawEquals, a quadratic
  // scan with no sorting.
  auto contains = [](const Value::Elements& in, const Value& e) {
    for (const auto& x : in) {
      if (x.RawEquals(e)) return true;
    }
    return false;
  };
  for (int round = 0; round < 20; ++round) {
    // One element kind per list, as a list holds one type.
    Value::Elements raw;
    // Draws of any other type are discarded until 400 and 150 elements of first's type are
    // gathered.
    const Value first = element();
    while (raw.size() < 400) {
      Value e = element();
      if (e.type() == first.type()) raw.push_back(e);
    }
    Value::Elements other;
    while (other.size() < 150) {
      Value e = element();
      if (e.type() == first.type()) other.push_back(e);
    }

    Value::Elements distinct;
    // Keeps the first occurrence of each value in input order, which is the order distinct is
    // expected to return.
    for (const auto& e : raw) {
      if (!contains(distinct, e)) distinct.push_back(e);
    }
    EXPECT_EQ(CallByName("distinct", {L(raw)}), Want(L(distinct)));

    // SetOf drops the repeats itself; both and rest follow a's own element order, as the
    // functions' results must.
    const Value a = SetOf(raw);
    const Value b = SetOf(other);
    Value::Elements both, rest;
    // Each element of a goes into both when b holds it, otherwise into rest.
    for (const auto& e : a.AsElements()) (contains(b.AsElements(), e) ? both : rest).push_back(e);
    auto set = [&](Value::Elements elements) {
      // An empty expectation is built as an empty set of dynamic, the type the functions give for
      // an empty result.
      return elements.empty() ? Value::EmptySet(Type::Dynamic()) : SetOf(std::move(elements));
    };
    EXPECT_EQ(CallByName("setintersection", {a, b}), Want(set(both)));
    EXPECT_EQ(CallByName("setsubtract", {a, b}), Want(set(rest)));
  }
}

}  // namespace
}  // namespace quodra::hcl::functions
