/*
 * Checks the function table of the engine that NewValidationEngine builds. It covers whether the
 * table holds exactly the general functions and the validation predicates, what calls return, and
 * the diagnostic detail each kind of misuse produces. The fixture looks a function up by name,
 * calls it, and reduces the outcome to a value or the first diagnostic's detail, which ExpectValue
 * and ExpectError then compare. Values are compared with RawEquals, so a result must match in type
 * as well as content.
 */
#include "hcl/validation_engine.h"

#include <gtest/gtest.h>

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
using V = cty::Value;

V Str(std::string_view s) { return V::StringVal(s); }
V Num(double d) { return V::NumberVal(cty::Number::FromDouble(d)); }
V Tuple(std::vector<V> e) { return V::TupleVal(std::move(e)); }
// ListVal returns a result that this helper unwraps directly, so callers pass only elements it
// accepts.
V List(std::vector<V> e) { return V::ListVal(std::move(e)).value(); }

class ValidationEngineTest : public ::testing::Test {
 protected:
  // The result of calling `name`, or the first diagnostic's detail.
  std::pair<V, std::string> Call(const std::string& name, std::vector<V> args) {
    auto it = engine.Functions().find(name);
    EXPECT_NE(it, engine.Functions().end()) << name;
    // Returning a marker avoids dereferencing end() after the non-fatal EXPECT_NE.
    if (it == engine.Functions().end()) return {V(), "missing"};
    auto r = it->second.Call(name, std::move(args));
    // Only the first diagnostic's detail is kept, and a failed call's value is replaced by a
    // default Value.
    if (!r.ok()) return {V(), r.diagnostics[0].detail};
    return {r.value, ""};
  }
  void ExpectValue(const std::string& name, std::vector<V> args, const V& want) {
    auto [got, err] = Call(name, std::move(args));
    // ASSERT_EQ inside a void helper returns from the helper only, skipping the value check after
    // an error.
    ASSERT_EQ(err, "") << name;
    EXPECT_TRUE(got.RawEquals(want)) << name << " gave " << got.GoString() << ", want " << want.GoString();
  }
  void ExpectError(const std::string& name, std::vector<V> args, const std::string& detail) {
    auto [got, err] = Call(name, std::move(args));
    EXPECT_EQ(err, detail) << name << " gave " << got.GoString();
  }

  // The fixture is rebuilt for each test, so each test starts from a fresh engine.
  ValidationEngine engine = NewValidationEngine();
};

// Checking the size as well as the membership of all 43 names proves no other function is present.
TEST_F(ValidationEngineTest, HoldsExactlyTheTwoGroups) {
  const char* names[] = {"length",  "substr",   "upper",     "lower",    "replace",   "split",     "join",
                         "trim",    "trimprefix", "trimsuffix", "trimspace", "contains", "index",   "keys",
                         "values",  "merge",    "reverse",   "sort",     "distinct",  "flatten",   "abs",
                         "ceil",    "floor",    "min",       "max",      "regex",     "can_regex", "between",
                         "in_range", "is_email", "is_url",   "is_ip",    "starts_with", "ends_with", "one_of",
                         "none_of", "all_of",   "is_string", "is_number", "is_bool",  "is_list",   "is_map",
                         "is_object"};
  for (const char* n : names) EXPECT_TRUE(engine.Functions().contains(n)) << n;
  EXPECT_EQ(engine.Functions().size(), std::size(names));
  // Functions of the expression table are not offered.
  EXPECT_FALSE(engine.Functions().contains("format"));
}

TEST_F(ValidationEngineTest, GeneralGroup) {
  // "héllo" is five characters but six UTF-8 bytes, and length gives 6.
  ExpectValue("length", {Str("héllo")}, V::IntVal(6));
  ExpectValue("length", {Tuple({Num(1), Num(2)})}, V::IntVal(2));
  // An object is refused, because only lists, maps and tuples count as collections.
  ExpectError("length", {V::ObjectVal({{"a", Num(1)}})},
              "Call to function \"length\" failed: collection must be a list, a map or a tuple.");
  ExpectValue("trim", {Str("  word  ")}, Str("word"));
  // Arity errors have their own wording, without the Call to function prefix.
  ExpectError("trim", {Str(" a "), Str("a")}, "Function \"trim\" expects only 1 argument(s).");
  ExpectValue("index", {Tuple({Str("a"), Str("b")}), Num(1)}, Str("b"));
  // Index 5 lies past a two-element tuple and fails; only the presence of a detail is checked.
  EXPECT_NE(Call("index", {Tuple({Str("a"), Str("b")}), Num(5)}).second, "");

  ExpectValue("reverse", {Tuple({Num(1), Num(2), Num(3)})}, Tuple({Num(3), Num(2), Num(1)}));
  // reverse keeps the argument's kind, so a list stays a list and a tuple a tuple. Empty inputs
  // come back unchanged with their element type.
  ExpectValue("reverse", {List({Str("a"), Str("b")})}, List({Str("b"), Str("a")}));
  ExpectValue("reverse", {V::EmptyList(cty::Type::String())}, V::EmptyList(cty::Type::String()));
  ExpectValue("reverse", {V::EmptyTuple()}, V::EmptyTuple());
  ExpectError("reverse", {Str("abc")},
              "Call to function \"reverse\" failed: reverse: argument must be a list or tuple, got string.");

  ExpectValue("min", {Tuple({Num(3), Num(1), Num(2)})}, Num(1));
  ExpectValue("max", {List({Num(3), Num(7), Num(2)})}, Num(7));
  // An empty collection has no maximum, so the call fails rather than returning null.
  ExpectError("max", {V::EmptyTuple()}, "Call to function \"max\" failed: max: cannot find maximum of empty list.");
  ExpectError("min", {Tuple({Str("a")})},
              "Call to function \"min\" failed: min: all elements must be numbers, got string.");
  ExpectError("min", {Str("abc")}, "Call to function \"min\" failed: min: argument must be a list or tuple, got string.");
}

TEST_F(ValidationEngineTest, Predicates) {
  struct Case {
    std::string name;
    std::vector<V> args;
    bool want;
  };
  auto range = [](double a, double b) { return Tuple({Num(a), Num(b)}); };
  // regex searches without implicit anchors, so "a" matches "ba", and between includes its bounds.
  // in_range is true when any [low, high] pair contains the number and false when there are no
  // pairs. is_ip takes dotted IPv4 with octets up to 255 only. one_of compares without conversion,
  // so 1 and "1" differ. all_of of nothing is true. A tuple counts as a list, while is_map and
  // is_object tell a map from an object.
  const Case cases[] = {
      {"regex", {Str("a"), Str("ba")}, true},
      {"regex", {Str("^a"), Str("ba")}, false},
      {"can_regex", {Str("(")}, false},
      {"can_regex", {Str("a+")}, true},
      {"between", {Num(5), Num(5), Num(10)}, true},
      {"between", {Num(10.5), Num(5), Num(10)}, false},
      {"in_range", {Num(7), Tuple({range(1, 3), range(5, 8)})}, true},
      {"in_range", {Num(4), Tuple({range(1, 3), range(5, 8)})}, false},
      {"in_range", {Num(4), V::EmptyTuple()}, false},
      {"is_email", {Str("first.last+tag@example.co")}, true},
      {"is_email", {Str("a@example.c")}, false},
      {"is_url", {Str("https://ab")}, true},
      {"is_url", {Str("https://a")}, false},
      {"is_url", {Str("ftp://example.com")}, false},
      {"is_ip", {Str("192.168.0.1")}, true},
      {"is_ip", {Str("256.1.1.1")}, false},
      {"is_ip", {Str("::1")}, false},
      {"starts_with", {Str("anything"), Str("")}, true},
      {"ends_with", {Str("table_v2"), Str("_v2")}, true},
      {"one_of", {Str("dev"), Tuple({Str("dev"), Str("prod")})}, true},
      {"one_of", {Num(1), Tuple({Str("1")})}, false},
      {"one_of", {Str("1"), Tuple({Num(1), Num(2)})}, false},
      {"none_of", {Str("qa"), Tuple({Str("dev"), Str("prod")})}, true},
      {"all_of", {V::EmptyTuple()}, true},
      {"all_of", {Tuple({V::True(), V::False()})}, false},
      {"is_string", {Str("x")}, true},
      {"is_number", {Str("1")}, false},
      {"is_list", {Tuple({Num(1)})}, true},
      {"is_map", {V::ObjectVal({{"a", Num(1)}})}, false},
      {"is_object", {V::ObjectVal({{"a", Num(1)}})}, true},
      {"is_map", {V::MapVal({{"a", Num(1)}}).value()}, true},
  };
  // Each predicate returns a bool Value, compared exactly.
  for (const auto& c : cases) ExpectValue(c.name, c.args, V::BoolVal(c.want));
}

TEST_F(ValidationEngineTest, Failures) {
  // Unlike can_regex, which answers false, regex fails the call on a pattern that does not
  // compile.
  auto [v, detail] = Call("regex", {Str("("), Str("x")});
  EXPECT_TRUE(detail.starts_with("Call to function \"regex\" failed: invalid regex pattern: ")) << detail;
  // Each range must be a two-element tuple, so a three-element one fails and the detail names
  // element 0.
  ExpectError("in_range", {Num(1), Tuple({Tuple({Num(1), Num(2), Num(3)})})},
              "Invalid value for \"ranges\" parameter: element 0: tuple required.");
  // A null argument gives a parameter error naming the parameter, not a call failure.
  ExpectError("starts_with", {V::Null(cty::Type::String()), Str("a")},
              "Invalid value for \"string\" parameter: argument must not be null.");
  ExpectError("is_string", {V::Null(cty::Type::String())},
              "Invalid value for \"value\" parameter: argument must not be null.");
}

}  // namespace
}  // namespace quodra::hcl
