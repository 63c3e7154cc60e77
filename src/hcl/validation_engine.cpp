/*
 * Builds the function table that validation expressions can call. Each create* factory packs
 * parameters, a return type and an implementation lambda into a cty::Function, mostly through Make
 * with a fixed result type. addStandardFunctions mixes library functions looked up by name with
 * the local length, reverse, min and max. addValidationFunctions adds pattern, range, membership
 * and type tests. NewValidationEngine runs both on a fresh engine. Several implementations pass
 * unknown inputs through as unknown results instead of failing.
 */
#include "hcl/validation_engine.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "hcl/functions/stdlib.h"

namespace quodra::hcl {

using base::Error;
namespace cty = platform::cty;

namespace {

// The three patterns are anchored with ^ and $, so the PartialMatch in createPatternFunc must
// cover the whole string.
constexpr std::string_view kEmailPattern = R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)";
constexpr std::string_view kURLPattern = R"(^https?://[^\s/$.?#].[^\s]*$)";
constexpr std::string_view kIPv4Pattern =
    R"(^(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)";

cty::Parameter Param(std::string name, cty::Type type, std::string description) {
  cty::Parameter p;
  p.name = std::move(name);
  p.description = std::move(description);
  p.type = std::move(type);
  return p;
}

// Wraps a fixed return type; only reverse builds its spec by hand, so that its type can follow the
// argument.
cty::Function Make(std::string description, std::vector<cty::Parameter> params, cty::Type result,
                   cty::Implementation impl) {
  cty::FunctionSpec spec;
  spec.description = std::move(description);
  spec.params = std::move(params);
  spec.type = cty::StaticReturnType(std::move(result));
  spec.impl = std::move(impl);
  return cty::Function(std::move(spec));
}

bool IsListOrTuple(const cty::Value& v) { return v.type().IsList() || v.type().IsTuple(); }

// min and max: the first element, replaced by each later one that compares
// the wanted way (strictly).
cty::Function createExtremeFunc(std::string_view name, std::string_view word, int want) {
  // `want` is the Compare result that replaces the current best: -1 for min, 1 for max.
  std::string description = fmt::format("Returns the {} value from a list of numbers", want < 0 ? "minimum" : "maximum");
  return Make(std::move(description), {Param("numbers", cty::Type::Dynamic(), "List of numbers")},
              cty::Type::Number(),
              [name = std::string(name), word = std::string(word), want](
                  const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                const auto& list = args[0];
                if (!IsListOrTuple(list)) {
                  return Error::Format("{}: argument must be a list or tuple, got {}", name,
                                       list.type().FriendlyName());
                }
                const auto& elements = list.AsElements();
                if (elements.empty()) return Error::Format("{}: cannot find {} of empty list", name, word);
                // Elements are checked in order and the first problem wins. [unknown, "a"] returns
                // an unknown number, ["a", unknown] returns the type error, and a null number is
                // an error.
                for (const auto& e : elements) {
                  if (e.type() != cty::Type::Number()) {
                    return Error::Format("{}: all elements must be numbers, got {}", name, e.type().FriendlyName());
                  }
                  if (!e.IsKnown()) return cty::Value::Unknown(cty::Type::Number());
                  if (e.IsNull()) return Error::Format("{}: all elements must be numbers, got null", name);
                }
                // Ties keep the earliest element. Min over [3, 1, 1] replaces 3 with the first 1,
                // then gets Compare 0 for the second and keeps the first. The first pass compares
                // element 0 with itself, which changes nothing.
                const cty::Value* best = &elements[0];
                for (const auto& e : elements) {
                  if (cty::Number::Compare(e.AsNumber(), best->AsNumber()) == want) best = &e;
                }
                return *best;
              });
}

// A predicate over the whole string for a pattern compiled once.
cty::Function createPatternFunc(std::string description, std::string param, std::string paramDescription,
                                std::string_view pattern) {
  // The expression is compiled once per created function and shared by every copy of the closure
  // through the shared_ptr; Quiet stops RE2 from logging compile errors.
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
  return Make(std::move(description), {Param(std::move(param), cty::Type::String(), std::move(paramDescription))},
              cty::Type::Bool(), [re](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                return cty::Value::BoolVal(re2::RE2::PartialMatch(args[0].AsString(), *re));
              });
}

// one_of and none_of: whether `value` equals an element of the list.
bool Contains(const cty::Value& list, const cty::Value& value) {
  for (const auto& e : list.AsElements()) {
    // Equals yields a value. An unknown or null result counts as no match, so one_of returns false
    // and none_of returns true when equality cannot be decided.
    auto eq = value.Equals(e);
    if (eq.IsKnown() && !eq.IsNull() && eq.AsBool()) return true;
  }
  return false;
}

}  // namespace

cty::Function createLengthFunc() {
  return Make("Returns the length of a collection or string",
              {Param("value", cty::Type::Dynamic(), "Collection or string to measure")}, cty::Type::Number(),
              [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                const auto& v = args[0];
                const auto& t = v.type();
                // Strings report the size() of AsString, while list, set, tuple and map use
                // Length; objects, numbers and bools fail.
                if (t == cty::Type::String()) return cty::Value::IntVal(static_cast<std::int64_t>(v.AsString().size()));
                if (t.IsList() || t.IsSet() || t.IsTuple() || t.IsMap()) return v.Length();
                return Error::New("collection must be a list, a map or a tuple");
              });
}

cty::Function createReverseFunc() {
  cty::FunctionSpec spec;
  spec.description = "Reverses the order of elements in a list or tuple";
  spec.params = {Param("list", cty::Type::Dynamic(), "List or tuple to reverse")};
  // The result type follows the argument for a list or tuple. Anything else gets dynamic here and
  // is refused by the implementation, which names the type.
  spec.type = [](const std::vector<cty::Value>& args) -> cty::Outcome<cty::Type> {
    return IsListOrTuple(args[0]) ? args[0].type() : cty::Type::Dynamic();
  };
  spec.impl = [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
    const auto& v = args[0];
    if (!IsListOrTuple(v)) {
      return Error::Format("reverse: argument must be a list or tuple, got {}", v.type().FriendlyName());
    }
    cty::Value::Elements elements = v.AsElements();
    std::reverse(elements.begin(), elements.end());
    if (v.type().IsTuple()) return cty::Value::TupleVal(std::move(elements));
    // An empty list has no element to take a type from, so EmptyList rebuilds it with the input's
    // element type.
    if (elements.empty()) return cty::Value::EmptyList(v.type().ElementType());
    return cty::Value::ListVal(std::move(elements));
  };
  return cty::Function(std::move(spec));
}

cty::Function createMinFunc() { return createExtremeFunc("min", "minimum", -1); }
cty::Function createMaxFunc() { return createExtremeFunc("max", "maximum", 1); }

cty::Function createRegexFunc() {
  return Make("Tests whether a string matches a regular expression pattern",
              {Param("pattern", cty::Type::String(), "Regular expression pattern"),
               Param("string", cty::Type::String(), "String to test")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                // The pattern comes from the argument, so it is compiled on each call. A bad
                // pattern is an error here, while can_regex reports it as false. PartialMatch is
                // unanchored, so regex("b", "abc") is true.
                re2::RE2 re(args[0].AsString(), re2::RE2::Quiet);
                if (!re.ok()) return Error::Wrap(Error::New(re.error()), "invalid regex pattern");
                return cty::Value::BoolVal(re2::RE2::PartialMatch(args[1].AsString(), re));
              });
}

cty::Function createCanRegexFunc() {
  return Make("Tests whether a string can be compiled as a regular expression",
              {Param("pattern", cty::Type::String(), "Regular expression pattern to test")}, cty::Type::Bool(),
              [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                // Only RE2's own syntax is accepted, so a pattern with a backreference such as
                // "(a)\1" gives false.
                re2::RE2 re(args[0].AsString(), re2::RE2::Quiet);
                return cty::Value::BoolVal(re.ok());
              });
}

cty::Function createBetweenFunc() {
  return Make("Tests whether a number is between two values (inclusive)",
              {Param("value", cty::Type::Number(), "Value to test"),
               Param("min", cty::Type::Number(), "Minimum value (inclusive)"),
               Param("max", cty::Type::Number(), "Maximum value (inclusive)")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                const auto& v = args[0].AsNumber();
                // Both ends are inclusive, so between(5, 1, 5) is true; when min exceeds max, no
                // value passes.
                return cty::Value::BoolVal(cty::Number::Compare(args[1].AsNumber(), v) <= 0 &&
                                           cty::Number::Compare(v, args[2].AsNumber()) <= 0);
              });
}

cty::Function createInRangeFunc() {
  auto range = cty::Type::Tuple({cty::Type::Number(), cty::Type::Number()});
  return Make("Tests whether a value is in a specified range",
              {Param("value", cty::Type::Number(), "Value to test"),
               Param("ranges", cty::Type::List(range), "List of [min, max] ranges")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                const auto& v = args[0].AsNumber();
                // Ranges are tried in order and the first containing one answers. A null, partly
                // unknown or null-bounded range is skipped. For example, in_range(7, [[1, 3], [5,
                // 9]]) is true by the second range.
                for (const auto& r : args[1].AsElements()) {
                  if (r.IsNull() || !r.IsWhollyKnown()) continue;
                  const auto& bounds = r.AsElements();
                  if (bounds[0].IsNull() || bounds[1].IsNull()) continue;
                  if (cty::Number::Compare(bounds[0].AsNumber(), v) <= 0 &&
                      cty::Number::Compare(v, bounds[1].AsNumber()) <= 0) {
                    return cty::Value::True();
                  }
                }
                return cty::Value::False();
              });
}

cty::Function createIsEmailFunc() {
  return createPatternFunc("Tests whether a string is a valid email address", "email", "Email address to validate",
                           kEmailPattern);
}

cty::Function createIsURLFunc() {
  return createPatternFunc("Tests whether a string is a valid URL", "url", "URL to validate", kURLPattern);
}

cty::Function createIsIPFunc() {
  return createPatternFunc("Tests whether a string is a valid IPv4 address", "ip", "IP address to validate",
                           kIPv4Pattern);
}

cty::Function createStartsWithFunc() {
  return Make("Tests whether a string starts with a prefix",
              {Param("string", cty::Type::String(), "String to test"),
               Param("prefix", cty::Type::String(), "Prefix to check for")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                return cty::Value::BoolVal(args[0].AsString().starts_with(args[1].AsString()));
              });
}

cty::Function createEndsWithFunc() {
  return Make("Tests whether a string ends with a suffix",
              {Param("string", cty::Type::String(), "String to test"),
               Param("suffix", cty::Type::String(), "Suffix to check for")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                return cty::Value::BoolVal(args[0].AsString().ends_with(args[1].AsString()));
              });
}

cty::Function createOneOfFunc() {
  return Make("Tests whether a value is one of the allowed values",
              {Param("value", cty::Type::Dynamic(), "Value to test"),
               Param("allowed", cty::Type::List(cty::Type::Dynamic()), "List of allowed values")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                return cty::Value::BoolVal(Contains(args[1], args[0]));
              });
}

cty::Function createNoneOfFunc() {
  return Make("Tests whether a value is none of the forbidden values",
              {Param("value", cty::Type::Dynamic(), "Value to test"),
               Param("forbidden", cty::Type::List(cty::Type::Dynamic()), "List of forbidden values")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                return cty::Value::BoolVal(!Contains(args[1], args[0]));
              });
}

cty::Function createAllOfFunc() {
  return Make("Tests whether all conditions in a list are true",
              {Param("conditions", cty::Type::List(cty::Type::Bool()), "List of boolean conditions")},
              cty::Type::Bool(), [](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                // An unknown condition returns unknown at once, so [unknown, false] is unknown but
                // [false, unknown] is false. Null counts as false, and an empty list is true.
                for (const auto& c : args[0].AsElements()) {
                  if (!c.IsKnown()) return cty::Value::Unknown(cty::Type::Bool());
                  if (c.IsNull() || !c.AsBool()) return cty::Value::False();
                }
                return cty::Value::True();
              });
}

cty::Function createIsTypeFunc(const cty::Type& type) {
  return Make(fmt::format("Tests whether a value is of type {}", type.FriendlyName()),
              {Param("value", cty::Type::Dynamic(), "Value to test")}, cty::Type::Bool(),
              [type](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                // The type must match exactly, so is_number("5") is false; no conversion is tried.
                return cty::Value::BoolVal(args[0].type() == type);
              });
}

cty::Function createIsCollectionTypeFunc(std::string_view kind) {
  return Make(fmt::format("Tests whether a value is a {}", kind),
              {Param("value", cty::Type::Dynamic(), "Value to test")}, cty::Type::Bool(),
              [kind = std::string(kind)](const std::vector<cty::Value>& args, const cty::Type&) -> cty::Outcome<cty::Value> {
                const auto& t = args[0].type();
                // list also accepts tuples, map needs a map type, and any other kind falls to the
                // object test.
                if (kind == "list") return cty::Value::BoolVal(t.IsList() || t.IsTuple());
                if (kind == "map") return cty::Value::BoolVal(t.IsMap());
                return cty::Value::BoolVal(t.IsObject());
              });
}

void ValidationEngine::addStandardFunctions() {
  // Takes a registered name and the library name behind it; a name the library does not provide is
  // left out without error.
  auto standard = [this](std::string name, std::string_view from) {
    auto f = functions::StandardFunction(from);
    if (f) functions.insert_or_assign(std::move(name), std::move(*f));
  };
  functions.insert_or_assign("length", createLengthFunc());
  for (std::string_view name : {"substr", "upper", "lower", "replace", "split", "join"}) standard(std::string(name), name);
  // trim is an alias for the library's trimspace, which is also registered under its own name
  // below.
  standard("trim", "trimspace");
  for (std::string_view name : {"trimprefix", "trimsuffix", "trimspace", "contains", "index", "keys", "values", "merge"}) {
    standard(std::string(name), name);
  }
  // length, reverse, min and max are the local versions above; insert_or_assign replaces any entry
  // of the same name.
  functions.insert_or_assign("reverse", createReverseFunc());
  for (std::string_view name : {"sort", "distinct", "flatten", "abs", "ceil", "floor"}) standard(std::string(name), name);
  functions.insert_or_assign("min", createMinFunc());
  functions.insert_or_assign("max", createMaxFunc());
}

// None of these names appear in addStandardFunctions, so the order of the two calls does not
// change the table.
void ValidationEngine::addValidationFunctions() {
  functions.insert_or_assign("regex", createRegexFunc());
  functions.insert_or_assign("can_regex", createCanRegexFunc());
  functions.insert_or_assign("between", createBetweenFunc());
  functions.insert_or_assign("in_range", createInRangeFunc());
  functions.insert_or_assign("is_email", createIsEmailFunc());
  functions.insert_or_assign("is_url", createIsURLFunc());
  functions.insert_or_assign("is_ip", createIsIPFunc());
  functions.insert_or_assign("starts_with", createStartsWithFunc());
  functions.insert_or_assign("ends_with", createEndsWithFunc());
  functions.insert_or_assign("one_of", createOneOfFunc());
  functions.insert_or_assign("none_of", createNoneOfFunc());
  functions.insert_or_assign("all_of", createAllOfFunc());
  functions.insert_or_assign("is_string", createIsTypeFunc(cty::Type::String()));
  functions.insert_or_assign("is_number", createIsTypeFunc(cty::Type::Number()));
  functions.insert_or_assign("is_bool", createIsTypeFunc(cty::Type::Bool()));
  functions.insert_or_assign("is_list", createIsCollectionTypeFunc("list"));
  functions.insert_or_assign("is_map", createIsCollectionTypeFunc("map"));
  functions.insert_or_assign("is_object", createIsCollectionTypeFunc("object"));
}

ValidationEngine NewValidationEngine() {
  ValidationEngine engine;
  engine.addStandardFunctions();
  engine.addValidationFunctions();
  return engine;
}

}  // namespace quodra::hcl
