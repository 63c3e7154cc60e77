// Helpers for the standard function tests: typed values from short texts,
// and calls rendered as one comparable text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hcl/functions/stdlib.h"
#include "platform/cty/json.h"

namespace quodra::hcl::functions::testing {

using platform::cty::Type;
using platform::cty::Value;

inline Value S(std::string_view s) { return Value::StringVal(s); }
inline Value N(std::string_view text) { return Value::NumberVal(*platform::cty::Number::Parse(text)); }
inline Value B(bool b) { return Value::BoolVal(b); }

// A value from its JSON text and the JSON form of its type, such as
// J(R"(["a"])", R"(["list","string"])").
inline Value J(std::string_view json, std::string_view type) {
  auto t = platform::cty::UnmarshalTypeJSON(type);
  EXPECT_TRUE(t.ok()) << type << ": " << t.error().message();
  if (!t.ok()) return Value();
  auto v = platform::cty::UnmarshalJSON(json, *t);
  EXPECT_TRUE(v.ok()) << json << ": " << v.error().message();
  return v.ok() ? *v : Value();
}

// A value in the typed JSON form {"value":...,"type":...}, or its library
// source form when it holds unknown values.
inline std::string Render(const Value& v) {
  if (!v.IsWhollyKnown()) return v.GoString();
  auto json = platform::cty::MarshalJSON(v, Type::Dynamic());
  return json.ok() ? *json : "unprintable: " + json.error().message();
}

// Calls the standard function `name`: the rendered result, or "error: "
// followed by the detail of the first diagnostic.
inline std::string Call(std::string_view name, std::vector<Value> args) {
  auto f = StandardFunction(name);
  if (!f) return "no such function";
  auto result = f->Call(name, std::move(args));
  if (!result.ok()) return "error: " + result.diagnostics.front().detail;
  return Render(result.value);
}

// One call and the result it must give.
struct CallCase {
  std::string name;
  std::vector<Value> args;
  std::string want;
};

inline void RunCases(const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.args) args += (args.empty() ? "" : ", ") + Render(a);
    EXPECT_EQ(Call(c.name, c.args), c.want) << c.name << "(" << args << ")";
  }
}

}  // namespace quodra::hcl::functions::testing
