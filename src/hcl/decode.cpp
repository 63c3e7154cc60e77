/*
 * Turns one attribute's expression into a plain C++ value. DecodeValue evaluates the expression in
 * the given context and converts the result to a cty type. DecodePlain builds on it and refuses
 * results that are null or not wholly known. The typed decoders for strings, bools, int64 and
 * string lists go through DecodePlain and then unwrap the value. Each failure adds an error
 * diagnostic at the expression's range and returns an empty optional, so callers test the optional
 * and read the reason from diags.
 */
#include "hcl/decode.h"

#include "platform/cty/convert.h"
#include "platform/hcl/eval.h"

namespace quodra::hcl {

namespace cty = platform::cty;
namespace phcl = platform::hcl;

namespace {

// Each type or value problem found after evaluation is reported under this one summary, with the
// reason appended and placed at the expression's range.
void Unsuitable(const phcl::ContentAttribute& attr, const std::string& why, phcl::Diagnostics& diags) {
  diags.AddError("Unsuitable value type", "Unsuitable value: " + why, attr.expr->range);
}

// The converted value when it is known and not null.
std::optional<cty::Value> DecodePlain(const phcl::ContentAttribute& attr, const cty::Type& type,
                                      const phcl::EvalContext* ctx, phcl::Diagnostics& diags) {
  auto v = DecodeValue(attr, type, ctx, diags);
  if (!v) return std::nullopt;
  if (v->IsNull()) {
    Unsuitable(attr, "value must not be null", diags);
    return std::nullopt;
  }
  // This check comes after the null test. IsWhollyKnown also looks inside collections, so a list
  // with one unknown element is refused here.
  if (!v->IsWhollyKnown()) {
    Unsuitable(attr, "value must be known", diags);
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<cty::Value> DecodeValue(const phcl::ContentAttribute& attr, const cty::Type& type,
                                      const phcl::EvalContext* ctx, phcl::Diagnostics& diags) {
  // Evaluation diagnostics are collected locally first, so failure is judged only by this
  // evaluation's errors. Errors already in diags from earlier attributes must not make this
  // attribute fail.
  phcl::Diagnostics local;
  cty::Value v = phcl::Evaluate(*attr.expr, ctx, local);
  bool failed = local.HasErrors();
  // Warnings and errors are both passed on to the caller, whether or not evaluation failed.
  diags.Append(std::move(local));
  if (failed) return std::nullopt;
  // Values of other types may still convert under the cty conversion rules, for example a number
  // to a string.
  auto converted = cty::Convert(v, type);
  if (!converted.ok()) {
    Unsuitable(attr, converted.error().message(), diags);
    return std::nullopt;
  }
  return std::move(converted).value();
}

std::optional<std::string> DecodeString(const phcl::ContentAttribute& attr, const phcl::EvalContext* ctx,
                                        phcl::Diagnostics& diags) {
  auto v = DecodePlain(attr, cty::Type::String(), ctx, diags);
  if (!v) return std::nullopt;
  return v->AsString();
}

std::optional<bool> DecodeBool(const phcl::ContentAttribute& attr, const phcl::EvalContext* ctx,
                               phcl::Diagnostics& diags) {
  auto v = DecodePlain(attr, cty::Type::Bool(), ctx, diags);
  if (!v) return std::nullopt;
  return v->AsBool();
}

std::optional<std::int64_t> DecodeInt64(const phcl::ContentAttribute& attr, const phcl::EvalContext* ctx,
                                        phcl::Diagnostics& diags) {
  auto v = DecodePlain(attr, cty::Type::Number(), ctx, diags);
  if (!v) return std::nullopt;
  // When AsInt64 gives no value, the number is reported as not being a whole signed 64-bit number.
  auto i = v->AsNumber().AsInt64();
  if (!i) {
    Unsuitable(attr, "a whole number in the signed 64-bit range is required", diags);
    return std::nullopt;
  }
  return i;
}

std::optional<std::vector<std::string>> DecodeStringList(const phcl::ContentAttribute& attr,
                                                         const phcl::EvalContext* ctx, phcl::Diagnostics& diags) {
  auto v = DecodePlain(attr, cty::Type::List(cty::Type::String()), ctx, diags);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->AsElements()) {
    // DecodePlain's known-check already covers the elements, but a known list may still hold null
    // elements, so they are refused here.
    if (e.IsNull()) {
      Unsuitable(attr, "list elements must not be null", diags);
      return std::nullopt;
    }
    out.push_back(e.AsString());
  }
  return out;
}

}  // namespace quodra::hcl
