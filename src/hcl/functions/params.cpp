/*
 * Implements the shared builder helpers. Param turns the Accepts bit flags into the three
 * permission fields of a parameter. MakeFunction fills a FunctionSpec whose result type never
 * depends on the arguments. The Uniform builders check that all values share one type before
 * making a list, set or map, and they pass a type mismatch back as an error result instead of a
 * value.
 */
#include "hcl/functions/params.h"

#include <utility>

namespace quodra::hcl::functions {

cty::Parameter Param(std::string name, cty::Type type, unsigned accepts) {
  cty::Parameter p;
  p.name = std::move(name);
  p.type = std::move(type);
  // Each flag is tested on its own, so kAcceptsNull | kAcceptsUnknown sets both of those fields
  // and leaves allowDynamicType false.
  p.allowNull = (accepts & kAcceptsNull) != 0;
  p.allowUnknown = (accepts & kAcceptsUnknown) != 0;
  p.allowDynamicType = (accepts & kAcceptsDynamicType) != 0;
  return p;
}

cty::Function MakeFunction(std::string description, std::vector<cty::Parameter> params,
                           std::optional<cty::Parameter> varParam, cty::Type resultType, cty::Implementation impl) {
  cty::FunctionSpec spec;
  spec.description = std::move(description);
  spec.params = std::move(params);
  spec.varParam = std::move(varParam);
  // StaticReturnType makes the type rule ignore the arguments, so every call reports resultType.
  spec.type = cty::StaticReturnType(std::move(resultType));
  spec.impl = std::move(impl);
  return cty::Function(std::move(spec));
}

std::int64_t WholeNumber(const cty::Value& number) { return number.AsNumber().TruncateToInt64(); }

bool IsListOrTuple(const cty::Value& v) { return v.type().IsList() || v.type().IsTuple(); }

namespace {

base::Error MixedTypes(const char* kind, const cty::Type& first, const cty::Type& other) {
  return base::Error::Format("all {} elements must have the same type, found {} and {}", kind, first.FriendlyName(),
                             other.FriendlyName());
}

template <typename Items, typename TypeOf>
std::optional<base::Error> CheckUniform(const Items& items, const char* kind, TypeOf typeOf) {
  for (const auto& item : items) {
    // Every item is compared with the first one, and the first passes against itself. For elements
    // typed number, number, string, the error names number and string.
    if (typeOf(item) != typeOf(items.front())) return MixedTypes(kind, typeOf(items.front()), typeOf(item));
  }
  return std::nullopt;
}

}  // namespace

base::Result<cty::Value> UniformList(cty::Value::Elements elements) {
  if (elements.empty()) return cty::Value::EmptyList(cty::Type::Dynamic());
  if (auto err = CheckUniform(elements, "list", [](const cty::Value& v) { return v.type(); })) return *err;
  return cty::Value::ListVal(std::move(elements));
}

base::Result<cty::Value> UniformSet(cty::Value::Elements elements) {
  if (elements.empty()) return cty::Value::EmptySet(cty::Type::Dynamic());
  if (auto err = CheckUniform(elements, "set", [](const cty::Value& v) { return v.type(); })) return *err;
  return cty::Value::SetVal(std::move(elements));
}

base::Result<cty::Value> UniformMap(cty::Value::Entries entries) {
  if (entries.empty()) return cty::Value::EmptyMap(cty::Type::Dynamic());
  // For maps only the values' types are compared.
  if (auto err = CheckUniform(entries, "map", [](const cty::Value::Entry& e) { return e.second.type(); })) return *err;
  return cty::Value::MapVal(std::move(entries));
}

}  // namespace quodra::hcl::functions
