#include "config/hcl_config_file.h"

#include <fmt/format.h>

#include "hcl/decode.h"
#include "log/logger.h"
#include "platform/cty/convert.h"
#include "hcl/parse_cache.h"
#include "platform/hcl/file_cache.h"

namespace quodra::config {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;

namespace {

using phcl::BodyContent;
using phcl::BodySchema;
using phcl::BodyView;
using phcl::ContentAttribute;
using phcl::ContentBlock;
using phcl::Diagnostics;

const BodySchema kTopSchema{
    {{"locals", false}},
    {{"provider", {"type", "alias"}},
     {"variable", {"name"}},
     {"module", {"name"}},
     {"resource", {"type", "name"}},
     {"create", {"type", "name"}},
     {"discover", {"type", "name"}},
     {"output", {"name"}},
     {"data", {"type", "name"}}},
};

void DecodeInto(std::string& out, const ContentAttribute& a, Diagnostics& d) {
  if (auto v = hcl::DecodeString(a, nullptr, d)) out = *v;
}
void DecodeInto(bool& out, const ContentAttribute& a, Diagnostics& d) {
  if (auto v = hcl::DecodeBool(a, nullptr, d)) out = *v;
}
void DecodeInto(std::vector<std::string>& out, const ContentAttribute& a, Diagnostics& d) {
  if (auto v = hcl::DecodeStringList(a, nullptr, d)) out = *v;
}
void DecodeInto(std::int64_t& out, const ContentAttribute& a, Diagnostics& d) {
  if (auto v = hcl::DecodeInt64(a, nullptr, d)) out = *v;
}

HCLVariable DecodeVariable(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{
      {{"type", false},
       {"default", false},
       {"validation", false},
       {"description", false},
       {"sensitive", false},
       {"nullable", false}},
      // Validation rules are read by the variable manager, not here.
      {{"validation", {}}},
  };
  HCLVariable v;
  v.Name = std::string(block.labels[0]);
  BodyContent content = block.body.Content(kSchema, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "type") v.Type = a.expr;
    if (a.name == "default") v.Default = a.expr;
    if (a.name == "validation") v.Validation = a.expr;
    if (a.name == "description") DecodeInto(v.Description, a, diags);
    if (a.name == "sensitive") DecodeInto(v.Sensitive, a, diags);
    if (a.name == "nullable") DecodeInto(v.Nullable, a, diags);
  }
  return v;
}

HCLConnection DecodeConnection(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{
      {{"type", true}, {"host", true}, {"user", true}, {"password", true}, {"port", true}}, {}};
  HCLConnection c;
  BodyContent content = block.body.Content(kSchema, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "type") DecodeInto(c.Type, a, diags);
    if (a.name == "host") DecodeInto(c.Host, a, diags);
    if (a.name == "user") DecodeInto(c.User, a, diags);
    if (a.name == "password") c.Password = a.expr;
    if (a.name == "port") DecodeInto(c.Port, a, diags);
  }
  return c;
}

// At most one block of a kind: a second one is an error.
bool Single(const std::optional<ContentBlock>& seen, const ContentBlock& block, Diagnostics& diags) {
  if (!seen) return true;
  diags.AddError(fmt::format("Duplicate {} block", block.type),
                 fmt::format("Only one {} block is allowed. Another was defined at {}.", block.type,
                             phcl::RangeText(seen->defRange)),
                 block.defRange);
  return false;
}

HCLProvisioner DecodeProvisioner(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{{{"when", true}, {"on_failure", true}}, {{"connection", {}}}};
  HCLProvisioner p;
  p.Type = std::string(block.labels[0]);
  BodyContent content = block.body.PartialContent(kSchema, &p.Attrs, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "when") DecodeInto(p.When, a, diags);
    if (a.name == "on_failure") DecodeInto(p.OnFailure, a, diags);
  }
  std::optional<ContentBlock> seen;
  for (const auto& b : content.blocks) {
    if (!Single(seen, b, diags)) continue;
    seen = b;
    p.Connection = DecodeConnection(b, diags);
  }
  return p;
}

HCLResourceLifecycle DecodeLifecycle(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{
      {{"create_before_destroy", false}, {"prevent_destroy", false}, {"ignore_changes", false}}, {}};
  HCLResourceLifecycle l;
  BodyContent content = block.body.Content(kSchema, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "create_before_destroy") DecodeInto(l.CreateBeforeDestroy, a, diags);
    if (a.name == "prevent_destroy") DecodeInto(l.PreventDestroy, a, diags);
    if (a.name == "ignore_changes") DecodeInto(l.IgnoreChanges, a, diags);
  }
  return l;
}

HCLResource DecodeResource(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{
      {{"provider", false}, {"depends_on", false}, {"count", false}, {"for_each", false}},
      {{"lifecycle", {}}, {"provisioner", {"type"}}, {"connection", {}}},
  };
  HCLResource r;
  r.Type = std::string(block.labels[0]);
  r.Name = std::string(block.labels[1]);
  BodyContent content = block.body.PartialContent(kSchema, &r.Attrs, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "provider") DecodeInto(r.Provider, a, diags);
    if (a.name == "depends_on") DecodeInto(r.DependsOn, a, diags);
    if (a.name == "count") r.Count = a.expr;
    if (a.name == "for_each") r.ForEach = a.expr;
  }
  std::optional<ContentBlock> lifecycle, connection;
  for (const auto& b : content.blocks) {
    if (b.type == "lifecycle" && Single(lifecycle, b, diags)) {
      lifecycle = b;
      r.Lifecycle = DecodeLifecycle(b, diags);
    } else if (b.type == "connection" && Single(connection, b, diags)) {
      connection = b;
      r.Connection = DecodeConnection(b, diags);
    } else if (b.type == "provisioner") {
      r.Provisioner.push_back(DecodeProvisioner(b, diags));
    }
  }
  return r;
}

HCLModule DecodeModule(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{{{"source", true}, {"version", false}}, {}};
  HCLModule m;
  m.Name = std::string(block.labels[0]);
  BodyContent content = block.body.PartialContent(kSchema, &m.Attrs, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "source") DecodeInto(m.Source, a, diags);
    if (a.name == "version") DecodeInto(m.Version, a, diags);
  }
  return m;
}

HCLDiscoverResource DecodeDiscover(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{{{"validation", false}}, {}};
  HCLDiscoverResource r;
  r.Type = std::string(block.labels[0]);
  r.Name = std::string(block.labels[1]);
  BodyContent content = block.body.PartialContent(kSchema, &r.Attrs, diags);
  for (const auto& a : content.attributes) {
    // An object whose members are all optional: required, expected_type and
    // filters; other members are dropped.
    auto object = cty::Type::Object({{"required", cty::Type::Bool()},
                                     {"expected_type", cty::Type::String()},
                                     {"filters", cty::Type::List(cty::Type::String())}});
    auto raw = hcl::DecodeValue(a, cty::Type::Dynamic(), nullptr, diags);
    if (!raw) continue;
    if (raw->IsNull()) continue;
    if (!raw->type().IsObject() && !raw->type().IsMap()) {
      diags.AddError("Unsuitable value type", "Unsuitable value: object required", a.expr->range);
      continue;
    }
    // Fill absent members with nulls so that the conversion accepts them.
    cty::Value::Entries entries = raw->AsEntries();
    for (const auto& name : {"required", "expected_type", "filters"}) {
      if (raw->Find(name) == nullptr) entries.emplace_back(name, cty::Value());
    }
    auto converted = cty::Convert(cty::Value::ObjectVal(std::move(entries)), object);
    if (!converted.ok()) {
      diags.AddError("Unsuitable value type", "Unsuitable value: " + converted.error().message(), a.expr->range);
      continue;
    }
    HCLDiscoverValidation v;
    const cty::Value& o = converted.value();
    if (const auto* req = o.Find("required"); req && !req->IsNull()) v.Required = req->AsBool();
    if (const auto* t = o.Find("expected_type"); t && !t->IsNull()) v.ExpectedType = t->AsString();
    if (const auto* f = o.Find("filters"); f && !f->IsNull()) {
      for (const auto& e : f->AsElements()) {
        if (!e.IsNull()) v.Filters.push_back(e.AsString());
      }
    }
    r.Validation = std::move(v);
  }
  return r;
}

}  // namespace

Result<base::Value::Map> HCLConfig::ExtractQuodraRBACResources() const { return base::Value::Map{}; }

Result<HCLConfig> ParseHCLConfigFile(const std::string& path) {
  log::Debug(fmt::format("Parsing HCL configuration file: {}", path));
  phcl::ParsedFile parsed = quodra::hcl::ParseFileCached(path);
  if (parsed.diags.HasErrors()) {
    return Error::Wrapf(Error::Format("failed to parse HCL file {}: {}", path, parsed.diags.Text()),
                        "failed to parse HCL file {}", path);
  }

  HCLConfig config;
  Diagnostics diags;
  BodyContent content = BodyView(parsed.file).Content(kTopSchema, diags);
  for (const auto& block : content.blocks) {
    if (block.type == "provider") {
      HCLProvider p;
      p.Type = std::string(block.labels[0]);
      p.Alias = std::string(block.labels[1]);
      p.Attrs = block.body;
      config.Providers.push_back(std::move(p));
    } else if (block.type == "variable") {
      config.Variables.push_back(DecodeVariable(block, diags));
    } else if (block.type == "module") {
      config.Modules.push_back(DecodeModule(block, diags));
    } else if (block.type == "resource") {
      config.Resources.push_back(DecodeResource(block, diags));
    } else if (block.type == "create") {
      HCLCreateResource r;
      static_cast<HCLResource&>(r) = DecodeResource(block, diags);
      config.CreateResources.push_back(std::move(r));
    } else if (block.type == "discover") {
      config.DiscoverResources.push_back(DecodeDiscover(block, diags));
    }
    // output and data blocks, like the locals attribute, belong to the
    // language's other readers.
  }
  if (diags.HasErrors()) return Error::Format("failed to decode HCL configuration: {}", diags.Text());
  log::Debug(fmt::format("Parsed HCL configuration file: {}", path));
  return config;
}

}  // namespace quodra::config
