/*
 * Turns a `module` block into a Module record and serialises a resolved ModuleSource as ordered
 * JSON.
 */
#include "hcl/module.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "hcl/decode.h"

namespace quodra::hcl {

namespace phcl = platform::hcl;

Module DecodeModuleBlock(const phcl::ContentBlock& block, const std::string& declaredAt, phcl::Diagnostics& diags) {
  // Declares `source` as required and `version` as optional, with no nested blocks; PartialContent
  // leaves every other attribute in `rest`.
  static const phcl::BodySchema kSchema{{{"source", true}, {"version", false}}, {}};
  Module m;
  // A block with no label gets an empty name.
  m.Name = std::string(block.labels.empty() ? std::string_view() : block.labels[0]);
  m.Range = block.defRange;
  m.DeclaredAt = declaredAt;
  phcl::BodyView rest;
  auto content = block.body.PartialContent(kSchema, &rest, diags);
  for (const auto& attr : content.attributes) {
    if (attr.name == "source") {
      // A source that does not decode to text leaves Source empty, and the problem goes to
      // `diags`.
      if (auto s = DecodeString(attr, nullptr, diags)) m.Source = *s;
    } else if (auto v = DecodeString(attr, nullptr, diags)) {
      m.Version = *v;
    }
  }
  // The remaining attributes become inputs, kept unevaluated.
  for (const auto& attr : rest.JustAttributes(diags)) m.Variables.insert_or_assign(std::string(attr.name), attr.expr);
  return m;
}

std::string ModuleSourceJSON(const ModuleSource& s) {
  nlohmann::ordered_json j;
  // Leaves out any optional key whose value is empty.
  auto optional = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  j["type"] = s.Type;
  j["original_source"] = s.OriginalSource;
  j["resolved_path"] = s.ResolvedPath;
  optional("remote_url", s.RemoteURL);
  optional("version", s.Version);
  optional("ref", s.Ref);
  optional("subdir", s.Subdir);
  optional("checksum", s.Checksum);
  j["cache_key"] = s.CacheKey;
  // `last_fetched` is always written, even for a default time.
  j["last_fetched"] = base::FormatRFC3339Nano(s.LastFetched);
  if (!s.Metadata.empty()) j["metadata"] = nlohmann::json(s.Metadata);
  return base::WriteJSON(j);
}

}  // namespace quodra::hcl
