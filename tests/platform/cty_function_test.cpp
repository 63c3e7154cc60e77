/*
 * Builds a small table of functions whose parameters set different null, unknown and dynamic-type
 * flags, with fixed or argument-dependent return types. It calls them with literal arguments
 * through Function::Call and checks the diagnostics and values returned. CallLit parses each
 * argument with the Lit notation from the conversion test and builds the table once. Failing cases
 * cover arity, argument conversion, null rejection, errors returned by implementations, thrown
 * exceptions and return values of the wrong type. The expected texts assume that Call adds a
 * period after a returned error message.
 */
#include "platform/cty/function.h"

#include <cctype>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/cty/convert.h"

namespace quodra::platform::cty {
namespace testing {
Value Lit(std::string_view s);  // defined in cty_convert_test.cpp
Type Ty(std::string_view s);
}  // namespace testing

namespace {

using base::Error;
using testing::Lit;

// Sets only name and type; flags such as allowNull keep their defaults unless the caller sets them
// afterwards.
Parameter Param(std::string name, Type type) {
  Parameter p;
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

// A small table of functions shaped like those of the expression table.
FunctionTable Table() {
  FunctionTable t;
  {
    // The tests expect 5 to become "5", and both unknown(string) and dyn to give unknown(string).
    // So the implementation only ever sees a known string and calls AsString directly.
    FunctionSpec s;  // upper: str string (accepts the open type)
    Parameter str = Param("str", Type::String());
    str.allowDynamicType = true;
    s.params = {str};
    s.type = StaticReturnType(Type::String());
    s.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
      std::string out = args[0].AsString();
      for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return Value::StringVal(out);
    };
    t.emplace("upper", Function(std::move(s)));
  }
  {
    // Every argument after the separator goes to the variadic "lists" parameter, converted to list
    // of string, so a tuple such as ["a", 1] arrives as a list of "a" and "1".
    FunctionSpec s;  // join: separator string, lists... list of string
    s.params = {Param("separator", Type::String())};
    s.varParam = Param("lists", Type::List(Type::String()));
    s.type = StaticReturnType(Type::String());
    s.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
      // The variadic parameter allows zero lists, so this is an implementation failure rather than
      // an arity diagnostic.
      if (args.size() < 2) return Error::New("at least one list is required");
      std::string out;
      // The flag spans all lists, so separators also go between the elements of different lists:
      // "-" with ["a", 1] and list("b") gives "a-1-b".
      bool first = true;
      for (std::size_t i = 1; i < args.size(); ++i) {
        for (const auto& e : args[i].AsElements()) {
          if (!e.IsKnown()) return Value::Unknown(Type::String());
          // ArgumentError ties the failure to argument index i. The expected diagnostic therefore
          // names the "lists" parameter and index 2 instead of a general call failure.
          if (e.IsNull()) return ArgumentError(i, Error::New("element is null; cannot concatenate null values"));
          if (!first) out += args[0].AsString();
          first = false;
          out += e.AsString();
        }
      }
      return Value::StringVal(out);
    };
    t.emplace("join", Function(std::move(s)));
  }
  {
    // allowNull lets a typed null reach the implementation, which returns a null number. Yet the
    // tests expect a bare null to give dyn without this code deciding it. An object argument is
    // neither collection nor tuple and is rejected, and a set's length counts distinct elements
    // only, so set("a", "b", "a") gives 2.
    FunctionSpec s;  // length: value any (null)
    Parameter value = Param("value", Type::Dynamic());
    value.allowNull = true;
    s.params = {value};
    s.type = StaticReturnType(Type::Number());
    s.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
      if (args[0].IsNull()) return Value::Null(Type::Number());
      if (!args[0].type().IsCollection() && !args[0].type().IsTuple()) {
        return Error::New("collection must be a list, a map or a tuple");
      }
      return Value::IntVal(static_cast<std::int64_t>(args[0].LengthInt()));
    };
    t.emplace("length", Function(std::move(s)));
  }
  {
    // Without allowNull, null is rejected before the implementation runs. The error text ends in a
    // period, and the expected message shows a second one added by the call.
    FunctionSpec s;  // tostring: value any
    s.params = {Param("value", Type::Dynamic())};
    s.type = StaticReturnType(Type::String());
    s.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
      if (args[0].type().IsPrimitive()) return Convert(args[0], Type::String());
      return Error::New("cannot convert " + args[0].type().FriendlyName() + " to string.");
    };
    t.emplace("tostring", Function(std::move(s)));
  }
  {
    FunctionSpec s;  // conditional: result type from the branches
    s.params = {Param("condition", Type::Bool()), Param("true_val", Type::Dynamic()),
                Param("false_val", Type::Dynamic())};
    // Equal branch types give that type, otherwise dynamic. With an unknown condition the tests
    // expect an unknown of this type: unknown(number) for 1 and 2, dyn for 1 and "a".
    s.type = [](const std::vector<Value>& args) -> Outcome<Type> {
      if (args[1].type() == args[2].type()) return args[1].type();
      return Type::Dynamic();
    };
    s.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
      return args[0].AsBool() ? args[1] : args[2];
    };
    t.emplace("conditional", Function(std::move(s)));
  }
  {
    FunctionSpec s;  // coalesce: everything accepted
    Parameter p = Param("value", Type::Dynamic());
    // Sets all three flags so nulls, unknowns and dyn reach the implementation unchanged.
    p.allowNull = p.allowUnknown = p.allowDynamicType = true;
    s.params = {p};
    // p was copied into params on the line above, so renaming it only affects the variadic
    // parameter.
    p.name = "fallbacks";
    s.varParam = p;
    s.type = StaticReturnType(Type::Dynamic());
    // Returns the first known, non-null argument, or a bare null when there is none.
    s.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
      for (const auto& a : args) {
        if (a.IsKnown() && !a.IsNull()) return a;
      }
      return Value();
    };
    t.emplace("coalesce", Function(std::move(s)));
  }
  {
    // The tests expect Call to turn both a thrown exception and a string returned where a number
    // is declared into "Error in function call" diagnostics.
    FunctionSpec s;  // faulty: throws, or returns a value of the wrong type
    s.params = {Param("mode", Type::String())};
    s.type = StaticReturnType(Type::Number());
    s.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
      if (args[0].AsString() == "throw") throw std::out_of_range("vector index 7");
      return Value::StringVal("not a number");
    };
    t.emplace("faulty", Function(std::move(s)));
  }
  return t;
}

// argument stays empty for diagnostics not tied to one argument, such as missing arguments and
// implementation failures.
struct Expect {
  std::string summary;
  std::string detail;
  std::optional<std::size_t> argument;
};

// Calls `name` from the table with literal arguments.
CallResult CallLit(const std::string& name, const std::vector<const char*>& args) {
  // Built once and shared by every call. The name passed to Call is what appears in the messages.
  static const FunctionTable table = Table();
  std::vector<Value> values;
  for (const char* a : args) values.push_back(Lit(a));
  return table.at(name).Call(name, std::move(values));
}

TEST(CtyFunctionTest, FailedCallsReportWhatUsersSee) {
  struct Case {
    std::string name;
    std::vector<const char*> args;
    std::vector<Expect> diagnostics;
  } cases[] = {
      {"join", {}, {{"Not enough function arguments",
                     R"(Function "join" expects at least 1 argument(s). Missing value for "separator".)", {}}}},
      {"conditional", {"true"}, {{"Not enough function arguments",
                                  R"(Function "conditional" expects 3 argument(s). Missing value for "true_val".)", {}}}},
      {"upper", {R"("a")", R"("b")"}, {{"Too many function arguments",
                                        R"(Function "upper" expects only 1 argument(s).)", 1}}},
      {"join", {R"(",")", "5"}, {{"Invalid function argument",
                                  R"(Invalid value for "lists" parameter: list of string required.)", 1}}},
      {"join", {R"(",")", "[[1]]"}, {{"Invalid function argument",
                                      R"(Invalid value for "lists" parameter: element 0: string required.)", 1}}},
      // every conversion failure is reported
      {"join", {"[]", R"(list("a"))", "{a = 1}"},
       {{"Invalid function argument", R"(Invalid value for "separator" parameter: string required.)", 0},
        {"Invalid function argument", R"(Invalid value for "lists" parameter: list of string required.)", 2}}},
      {"upper", {"[1]"}, {{"Invalid function argument", R"(Invalid value for "str" parameter: string required.)", 0}}},
      {"upper", {"null"}, {{"Invalid function argument",
                            R"(Invalid value for "str" parameter: argument must not be null.)", 0}}},
      {"tostring", {"null"}, {{"Invalid function argument",
                               R"(Invalid value for "value" parameter: argument must not be null.)", 0}}},
      {"join", {R"(",")", R"(["a"])", "null"}, {{"Invalid function argument",
                                                 R"(Invalid value for "lists" parameter: argument must not be null.)", 2}}},
      {"conditional", {R"("maybe")", "1", "2"}, {{"Invalid function argument",
                                                  R"(Invalid value for "condition" parameter: a bool is required.)", 0}}},
      // failures of the implementation
      {"length", {"{a = 1}"}, {{"Error in function call",
                                R"(Call to function "length" failed: collection must be a list, a map or a tuple.)", {}}}},
      {"join", {R"(",")"}, {{"Error in function call",
                             R"(Call to function "join" failed: at least one list is required.)", {}}}},
      {"tostring", {"[1]"}, {{"Error in function call",
                              R"(Call to function "tostring" failed: cannot convert tuple to string..)", {}}}},
      {"join", {R"(",")", R"(["a"])", R"(["b", null])"},
       {{"Invalid function argument",
         R"(Invalid value for "lists" parameter: element is null; cannot concatenate null values.)", 2}}},
      // faults inside an implementation become failed calls
      {"faulty", {R"("throw")"}, {{"Error in function call",
                                   R"(Call to function "faulty" failed: internal error in the function: vector index 7.)", {}}}},
      {"faulty", {R"("wrong")"},
       {{"Error in function call",
         R"(Call to function "faulty" failed: returned value cty.StringVal("not a number") does not conform to expected return type cty.Number.)",
         {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = CallLit(c.name, c.args);
    // Checks the count first so the loop below can index both vectors; on mismatch it prints the
    // value, or the first detail.
    ASSERT_EQ(r.diagnostics.size(), c.diagnostics.size()) << (r.ok() ? r.value.GoString() : r.diagnostics[0].detail);
    for (std::size_t i = 0; i < c.diagnostics.size(); ++i) {
      EXPECT_EQ(r.diagnostics[i].summary, c.diagnostics[i].summary);
      EXPECT_EQ(r.diagnostics[i].detail, c.diagnostics[i].detail);
      EXPECT_EQ(r.diagnostics[i].argument, c.diagnostics[i].argument);
    }
  }
}

TEST(CtyFunctionTest, ResultsOfCalls) {
  struct Case {
    std::string name;
    std::vector<const char*> args;
    const char* want;
  } cases[] = {
      {"upper", {R"("abc")"}, R"("ABC")"},
      {"upper", {"5"}, R"("5")"},                          // converted to the parameter type
      {"join", {R"("-")", R"(["a", 1])", R"(list("b"))"}, R"("a-1-b")"},  // tuple becomes list of string
      {"join", {R"("-")", R"(["a", unknown(string)])"}, "unknown(string)"},  // unknown inside: the function decides
      {"upper", {"unknown(string)"}, "unknown(string)"},  // unknown argument: unknown result
      {"upper", {"dyn"}, "unknown(string)"},              // converted to an unknown string first
      {"length", {"null"}, "dyn"},                        // bare null to a parameter without the open type
      {"length", {"null(list(string))"}, "null(number)"},
      {"length", {R"(set("a", "b", "a"))"}, "2"},
      {"length", {"unknown(list(string))"}, "unknown(number)"},
      {"tostring", {"dyn"}, "dyn"},
      {"conditional", {"true", "1", R"("a")"}, "1"},
      {"conditional", {"unknown(bool)", "1", "2"}, "unknown(number)"},  // result type from the rule
      {"conditional", {"unknown(bool)", "1", R"("a")"}, "dyn"},
      {"coalesce", {"null", "dyn", R"("x")"}, R"("x")"},
      {"coalesce", {"null", "null"}, "null"},
  };
  for (const auto& c : cases) {
    CallResult r = CallLit(c.name, c.args);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.diagnostics[0].detail;
    Value want = Lit(c.want);
    EXPECT_TRUE(r.value.RawEquals(want)) << c.name << ": " << r.value.GoString() << " != " << want.GoString();
  }
}

TEST(CtyFunctionTest, ArityCheckAloneAndConformance) {
  FunctionTable table = Table();
  // join has a variadic parameter, so any count from 1 up passes. The name given to CheckArity,
  // not the table key, is the one in the message.
  EXPECT_FALSE(table.at("join").CheckArity("join", 5).has_value());
  auto d = table.at("upper").CheckArity("to_upper", 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->detail, R"(Function "to_upper" expects 1 argument(s). Missing value for "str".)");

  // These cases show an object with an extra attribute does not conform, a set does not conform to
  // a list type, and tuple lengths must match.
  EXPECT_TRUE(ConformsTo(testing::Ty("list(string)"), testing::Ty("list(any)")));
  EXPECT_TRUE(ConformsTo(testing::Ty("object({a = number})"), testing::Ty("object({a = any})")));
  EXPECT_FALSE(ConformsTo(testing::Ty("object({a = number, b = bool})"), testing::Ty("object({a = any})")));
  EXPECT_FALSE(ConformsTo(testing::Ty("set(string)"), testing::Ty("list(any)")));
  EXPECT_FALSE(ConformsTo(testing::Ty("tuple([string])"), testing::Ty("tuple([any, any])")));
}

}  // namespace
}  // namespace quodra::platform::cty
