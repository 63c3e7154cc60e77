/*
 * Checks how evaluated values are rendered, one at a time by FormatValueForDisplay and as a table
 * by OutputDisplayer's text and JSON forms. It covers sorting by name, hiding sensitive values and
 * the JSON error for a number JSON cannot hold. The displayer gets null for its other two
 * arguments, since these formatters take the table directly.
 */
#include "hcl/output_display.h"

#include <gtest/gtest.h>

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
using V = cty::Value;

// Parse's result is dereferenced unchecked, so text must be a valid number.
V Num(std::string_view text) { return V::NumberVal(*cty::Number::Parse(text)); }

Output Make(std::string name, std::optional<V> value, std::string description = "", bool sensitive = false) {
  Output o;
  o.Name = std::move(name);
  o.EvaluatedValue = std::move(value);
  o.Description = std::move(description);
  o.Sensitive = sensitive;
  return o;
}

OutputTable Table(std::vector<Output> outputs) {
  OutputTable t;
  // Entries are keyed by each output's Name.
  for (auto& o : outputs) t.emplace(o.Name, std::move(o));
  return t;
}

TEST(OutputDisplayTest, ValueRendering) {
  struct Case {
    V value;
    std::string text;
  };
  // Short numbers print plainly, 1234567.5 and 0.000025 switch to exponent form, and whole numbers
  // print every digit. Strings are quoted without escaping the inner quotes or newline. Objects
  // list one sorted key per line, and a nested object's inner lines get no extra indent. Set
  // elements come out sorted.
  const Case cases[] = {
      {Num("42"), "42"},
      {Num("0.5"), "0.5"},
      {Num("1234567.5"), "1.2345675e+06"},
      {Num("0.000025"), "2.5e-05"},
      {Num("-9223372036854775808"), "-9223372036854775808"},
      // Whole numbers beyond 64 bits print exactly instead of clamping.
      {Num("1e20"), "100000000000000000000"},
      {V::StringVal("say \"hi\"\n"), "\"say \"hi\"\n\""},
      {V::True(), "true"},
      {V(), "null"},
      {V::TupleVal({Num("1"), Num("2")}), "[1, 2]"},
      {V::EmptyTuple(), "[]"},
      {V::ObjectVal({{"b", V::True()}, {"a", V::StringVal("x")}}), "{\n  a = \"x\"\n  b = true\n}"},
      {V::EmptyObject(), "{\n}"},
      {V::ObjectVal({{"n", V::ObjectVal({{"k", Num("1")}})}}), "{\n  n = {\n  k = 1\n}\n}"},
      {V::SetVal({V::StringVal("b"), V::StringVal("a")}).value(), "[\"a\", \"b\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValueForDisplay(c.value), c.text) << c.value.GoString();
}

TEST(OutputDisplayTest, TextFormSortsAndHides) {
  OutputDisplayOptions options;
  OutputDisplayer d{nullptr, &options, nullptr};
  auto table = Table({Make("b", Num("2")), Make("a", V::StringVal("hello"), "greeting"),
                      Make("c", V::StringVal("pw"), "secret", true), Make("never", std::nullopt)});
  // Lines are sorted by name, a description follows " # ", and a sensitive value shows as
  // <sensitive> until ShowSensitive is set. An output with no evaluated value prints null.
  EXPECT_EQ(d.FormatAsText(table),
            "a = \"hello\" # greeting\nb = 2\nc = <sensitive> # secret\nnever = null\n");
  options.ShowSensitive = true;
  EXPECT_EQ(d.FormatAsText(table), "a = \"hello\" # greeting\nb = 2\nc = \"pw\" # secret\nnever = null\n");
  EXPECT_EQ(d.FormatAsText({}), "");
}

TEST(OutputDisplayTest, JSONForm) {
  OutputDisplayOptions options;
  OutputDisplayer d{nullptr, &options, nullptr};
  auto table = Table({
      Make("z", V::ObjectVal({{"list", V::ListVal({V::StringVal("<a>")}).value()}, {"big", Num("1e20")}})),
      Make("half", Num("0.5"), "a half"),
      Make("pw", V::StringVal("secret"), "", true),
      Make("none", V()),
  });
  auto json = d.FormatAsJSON(table);
  ASSERT_TRUE(json.ok()) << json.error().message();
  // Keys are sorted and "description" appears only when non-empty. A sensitive value becomes null
  // but keeps its type, V() is typed dynamic, 1e20 keeps every digit and "<" is escaped.
  EXPECT_EQ(json.value(), R"({
  "half": {
    "description": "a half",
    "sensitive": false,
    "type": "number",
    "value": 0.5
  },
  "none": {
    "sensitive": false,
    "type": "dynamic",
    "value": null
  },
  "pw": {
    "sensitive": true,
    "type": "string",
    "value": null
  },
  "z": {
    "sensitive": false,
    "type": "object",
    "value": {
      "big": 100000000000000000000,
      "list": [
        "\u003ca\u003e"
      ]
    }
  }
})");
  // Infinity has no JSON number form, so marshalling fails with the wrapped message.
  auto inf = d.FormatAsJSON(Table({Make("x", V::NumberVal(cty::Number::Infinity(false)))}));
  ASSERT_FALSE(inf.ok());
  EXPECT_TRUE(inf.error().message().starts_with("failed to marshal outputs to JSON: ")) << inf.error().message();
}

}  // namespace
}  // namespace quodra::hcl
