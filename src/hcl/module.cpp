#include "hcl/module.h"

#include "hcl/decode.h"

namespace quodra::hcl {

namespace phcl = platform::hcl;

Module DecodeModuleBlock(const phcl::ContentBlock& block, const std::string& declaredAt, phcl::Diagnostics& diags) {
  static const phcl::BodySchema kSchema{{{"source", true}, {"version", false}}, {}};
  Module m;
  m.Name = std::string(block.labels.empty() ? std::string_view() : block.labels[0]);
  m.Range = block.defRange;
  m.DeclaredAt = declaredAt;
  phcl::BodyView rest;
  auto content = block.body.PartialContent(kSchema, &rest, diags);
  for (const auto& attr : content.attributes) {
    if (attr.name == "source") {
      if (auto s = DecodeString(attr, nullptr, diags)) m.Source = *s;
    } else if (auto v = DecodeString(attr, nullptr, diags)) {
      m.Version = *v;
    }
  }
  for (const auto& attr : rest.JustAttributes(diags)) m.Variables.insert_or_assign(std::string(attr.name), attr.expr);
  return m;
}

}  // namespace quodra::hcl
