/*
 * Checks TypeConverter and the String function over VariableType. The areas covered are kind
 * names, guessing a typed value from raw text, parsing type strings into TypeConstraint trees,
 * converting those trees to cty types, and validating or converting values against a constraint.
 * Constraints are built directly as aggregates of kind, element constraint, attribute map and
 * tuple element list, so the converter is tested apart from HCL parsing. Errors are compared by
 * exact message, which fixes how nested failures prefix one another.
 */
#include "hcl/type_constraint.h"

#include <gtest/gtest.h>

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;

TEST(TypeConstraintTest, KindTexts) {
  EXPECT_EQ(String(VariableType::Any), "any");
  EXPECT_EQ(String(VariableType::Tuple), "tuple");
  EXPECT_EQ(String(VariableType::Set), "set");
  // A value outside the enumerators maps to unknown instead of failing.
  EXPECT_EQ(String(static_cast<VariableType>(42)), "unknown");
}

// Bool spellings are tried before numbers, which is why "1" becomes true while "2" is a number.
// The bool spellings are fixed cases, so "TRUE" and "f" pass but "tRuE" stays a string.
TEST(TypeConstraintTest, ParseStringToValue) {
  TypeConverter conv;
  struct Case {
    std::string text;
    cty::Value want;
  };
  // Numbers accept a sign, leading zeros, exponents, hex-float form and infinity, and an integral
  // result such as 1e3 equals IntVal(1000). A value just past the int64 range comes from a double.
  // Anything else stays the original string: overflow such as 1e400, plain hex 0x10, NaN, a
  // leading space and the empty text.
  const Case cases[] = {
      {"1", cty::Value::True()},
      {"TRUE", cty::Value::True()},
      {"f", cty::Value::False()},
      {"tRuE", cty::Value::StringVal("tRuE")},
      {"2", cty::Value::IntVal(2)},
      {"-7", cty::Value::IntVal(-7)},
      {"+7", cty::Value::IntVal(7)},
      {"007", cty::Value::IntVal(7)},
      {"1.5", cty::Value::NumberVal(cty::Number::FromDouble(1.5))},
      {"1e3", cty::Value::IntVal(1000)},
      {"0x1p-2", cty::Value::NumberVal(cty::Number::FromDouble(0.25))},
      {"9223372036854775808", cty::Value::NumberVal(cty::Number::FromDouble(9223372036854775808.0))},
      {"-Inf", cty::Value::NumberVal(cty::Number::Infinity(true))},
      {"1e400", cty::Value::StringVal("1e400")},
      {"0x10", cty::Value::StringVal("0x10")},
      {"NaN", cty::Value::StringVal("NaN")},
      {" 5", cty::Value::StringVal(" 5")},
      {"yes", cty::Value::StringVal("yes")},
      {"", cty::Value::StringVal("")},
  };
  for (const auto& c : cases) {
    auto got = conv.ParseStringToValue(c.text);
    // RawEquals compares exactly rather than by conversion, so a string result cannot pass for a
    // number.
    EXPECT_TRUE(got.RawEquals(c.want)) << c.text << " gave " << got.GoString();
  }
}

// Type strings nest through list, map and set, and a bare list defaults its element to Dynamic.
// Each failing level adds its own prefix in front of the inner error.
TEST(TypeConstraintTest, ParseTypeConstraint) {
  TypeConverter conv;
  auto nested = conv.ParseTypeConstraint("list(map(number))");
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  auto t = conv.ConvertToValueType(nested.value().get());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value(), cty::Type::List(cty::Type::Map(cty::Type::Number())));

  auto bare = conv.ParseTypeConstraint("list");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(conv.ConvertToValueType(bare.value().get()).value(), cty::Type::List(cty::Type::Dynamic()));

  // Parsing is exact: whitespace is not trimmed, so " string" keeps its space in the message. Kind
  // names are case-sensitive, and object and tuple are not accepted in string form.
  const std::pair<std::string, std::string> failures[] = {
      {"list()", "failed to parse list element type: unsupported type string: "},
      {"list( string)", "failed to parse list element type: unsupported type string:  string"},
      {"set(map(strin))",
       "failed to parse set element type: failed to parse map element type: unsupported type string: strin"},
      {"object", "unsupported type string: object"},
      {"tuple(string)", "unsupported type string: tuple(string)"},
      {"List(string)", "unsupported type string: List(string)"},
  };
  for (const auto& [text, message] : failures) {
    auto r = conv.ParseTypeConstraint(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

// Missing details convert to the empty form of their kind, and a null constraint pointer converts
// to Dynamic.
TEST(TypeConstraintTest, ConvertToValueTypeOfEmptyAndNestedConstraints) {
  TypeConverter conv;
  TypeConstraint object{VariableType::Object, nullptr, {}, {}};
  EXPECT_EQ(conv.ConvertToValueType(&object).value(), cty::Type::EmptyObject());
  TypeConstraint tuple{VariableType::Tuple, nullptr, {}, {}};
  EXPECT_EQ(conv.ConvertToValueType(&tuple).value(), cty::Type::EmptyTuple());
  TypeConstraint list{VariableType::List, nullptr, {}, {}};
  EXPECT_EQ(conv.ConvertToValueType(&list).value(), cty::Type::List(cty::Type::Dynamic()));
  EXPECT_EQ(conv.ConvertToValueType(nullptr).value(), cty::Type::Dynamic());

  // An out-of-range kind nested inside an object or tuple fails, and the message names the
  // attribute or the element index.
  auto bad = std::make_shared<TypeConstraint>(TypeConstraint{static_cast<VariableType>(99), nullptr, {}, {}});
  TypeConstraint withBad{VariableType::Object, nullptr, {{"a", bad}}, {}};
  auto r = conv.ConvertToValueType(&withBad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to convert object attribute a type: unsupported type: unknown");
  // Element 0 is a default-constructed constraint, which converts without error, so the failure
  // points at index 1.
  TypeConstraint tupleBad{VariableType::Tuple, nullptr, {}, {std::make_shared<TypeConstraint>(), bad}};
  EXPECT_EQ(conv.ConvertToValueType(&tupleBad).error().message(),
            "failed to convert tuple element 1 type: unsupported type: unknown");
}

// ValidateValue and ValidateHiddenValue return an error that tests false on success, while
// ConvertValue returns a result holding the converted value.
TEST(TypeConstraintTest, ValidateAndConvert) {
  TypeConverter conv;
  TypeConstraint number{VariableType::Number, nullptr, {}, {}};
  TypeConstraint any{};

  auto err = conv.ValidateValue(cty::Value::StringVal("abc"), &number);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "value \"abc\" is not compatible with type number: a number is required");
  // Validation allows whatever conversion can achieve, so the string "12" passes as a number.
  EXPECT_FALSE(conv.ValidateValue(cty::Value::StringVal("12"), &number));
  // A long value is cut short, never inside a character.
  TypeConstraint string{VariableType::String, nullptr, {}, {}};
  // The é is two bytes in UTF-8. The message ends with the 77 x characters and an ellipsis rather
  // than with half of that character.
  auto long_list = cty::Value::TupleVal({cty::Value::StringVal(std::string(77, 'x') + "é")});
  EXPECT_EQ(conv.ValidateValue(long_list, &string).message(),
            "value [\"" + std::string(77, 'x') + "... is not compatible with type string: string required");
  // A secret is named by its subject, never shown.
  EXPECT_EQ(conv.ValidateHiddenValue(cty::Value::StringVal("S3cr3t"), &number,
                                     "value of sensitive variable db_password")
                .message(),
            "value of sensitive variable db_password is not compatible with type number: a number is required");
  EXPECT_FALSE(conv.ValidateHiddenValue(cty::Value::StringVal("12"), &number, "value of sensitive variable x"));

  auto converted = conv.ConvertValue(cty::Value::StringVal("12"), &number);
  ASSERT_TRUE(converted.ok());
  EXPECT_TRUE(converted.value().RawEquals(cty::Value::IntVal(12)));
  // Conversion has its own wording, "number required", and a bool is not turned into a number.
  EXPECT_EQ(conv.ConvertValue(cty::Value::True(), &number).error().message(),
            "failed to convert value to type number: number required");

  // Kind any passes everything through unchanged, nulls included.
  cty::Value null;
  EXPECT_TRUE(conv.ConvertValue(null, &any).value().RawEquals(null));
  EXPECT_TRUE(conv.ConvertValue(cty::Value::True(), nullptr).value().RawEquals(cty::Value::True()));

  // Objects need every declared attribute.
  auto attrs = std::map<std::string, TypeConstraintPtr>{
      {"name", std::make_shared<TypeConstraint>(TypeConstraint{VariableType::String, nullptr, {}, {}})}};
  TypeConstraint object{VariableType::Object, nullptr, attrs, {}};
  EXPECT_FALSE(conv.ValidateValue(cty::Value::ObjectVal({{"name", cty::Value::StringVal("x")}}), &object));
  // The empty object lacks the declared name attribute, so an error comes back.
  EXPECT_TRUE(conv.ValidateValue(cty::Value::EmptyObject(), &object));
}

}  // namespace
}  // namespace quodra::hcl
