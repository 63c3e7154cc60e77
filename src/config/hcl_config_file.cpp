/*
 * Reads HCL project files into HCLConfig records by the shape of their blocks. ParseHCLConfigFile
 * parses a file through the parse cache and matches the top-level body against kTopSchema. It
 * hands each block to a Decode* helper, which applies its own schema and fills one record. All
 * helpers add to one shared Diagnostics list, and the errors are reported together only after
 * every block has been tried. Provider blocks are read from the syntax tree instead, because the
 * schema asks two labels of them. A directory is expanded to its sorted .qd files, each parsed
 * this way, and their records are concatenated.
 */
#include "config/hcl_config_file.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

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

// The top-level schema holds only the optional locals attribute and nine block kinds with their
// label names. Every provider block is declared with two labels, which WithoutMissingAlias and
// Providers compensate for.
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

// Each overload writes `out` only when decoding succeeds. On failure the field keeps its default,
// and the reason is left in `d`.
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
  // validation appears twice: as an attribute, kept as an expression, and as a block, which is
  // accepted but not decoded here.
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
    // Type, default and validation stay expressions, and only description, sensitive and nullable
    // are decoded. A default that is not a literal is therefore no error here.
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
  // `seen` holds the first block of this kind. The error is attached to the later block's range
  // and names the first block's range, and callers then skip the later block.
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
  // Every attribute or block that the schema does not list goes undecoded into p.Attrs.
  BodyContent content = block.body.PartialContent(kSchema, &p.Attrs, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "when") DecodeInto(p.When, a, diags);
    if (a.name == "on_failure") DecodeInto(p.OnFailure, a, diags);
  }
  std::optional<ContentBlock> seen;
  for (const auto& b : content.blocks) {
    // Only the first connection block is decoded; each later one adds a duplicate error and is
    // skipped.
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
  // As with provisioners, whatever the schema does not list is kept undecoded in r.Attrs.
  BodyContent content = block.body.PartialContent(kSchema, &r.Attrs, diags);
  for (const auto& a : content.attributes) {
    if (a.name == "provider") DecodeInto(r.Provider, a, diags);
    if (a.name == "depends_on") DecodeInto(r.DependsOn, a, diags);
    if (a.name == "count") r.Count = a.expr;
    if (a.name == "for_each") r.ForEach = a.expr;
  }
  std::optional<ContentBlock> lifecycle, connection;
  for (const auto& b : content.blocks) {
    // A second lifecycle block fails Single and then also fails the connection and provisioner
    // tests, so after the error it is dropped rather than decoded.
    if (b.type == "lifecycle" && Single(lifecycle, b, diags)) {
      lifecycle = b;
      r.Lifecycle = DecodeLifecycle(b, diags);
    } else if (b.type == "connection" && Single(connection, b, diags)) {
      connection = b;
      r.Connection = DecodeConnection(b, diags);
    } else if (b.type == "provisioner") {
      // Provisioner blocks may repeat, and they keep file order.
      r.Provisioner.push_back(DecodeProvisioner(b, diags));
    }
  }
  return r;
}

HCLModule DecodeModule(const ContentBlock& block, Diagnostics& diags) {
  static const BodySchema kSchema{{{"source", true}, {"version", false}}, {}};
  HCLModule m;
  m.Name = std::string(block.labels[0]);
  // source is required and version is optional; everything else goes to m.Attrs.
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
  // The only attribute the schema lists is validation, and the loop treats every returned
  // attribute as that one, so a later one would replace r.Validation.
  for (const auto& a : content.attributes) {
    // An object whose members are all optional: required, expected_type and
    // filters; other members are dropped.
    auto object = cty::Type::Object({{"required", cty::Type::Bool()},
                                     {"expected_type", cty::Type::String()},
                                     {"filters", cty::Type::List(cty::Type::String())}});
    // The attribute is decoded with the Dynamic type, so any value is accepted here and its shape
    // is checked below. A failed decode or a null value leaves Validation unset.
    auto raw = hcl::DecodeValue(a, cty::Type::Dynamic(), nullptr, diags);
    if (!raw) continue;
    if (raw->IsNull()) continue;
    if (!raw->type().IsObject() && !raw->type().IsMap()) {
      diags.AddError("Unsuitable value type", "Unsuitable value: object required", a.expr->range);
      continue;
    }
    // Fill absent members with nulls so that the conversion accepts them.
    cty::Value::Entries entries = raw->AsEntries();
    // For { required = true }, expected_type and filters are added as nulls. After conversion only
    // Required is set, ExpectedType stays nullopt and Filters stays empty.
    for (const auto& name : {"required", "expected_type", "filters"}) {
      if (raw->Find(name) == nullptr) entries.emplace_back(name, cty::Value());
    }
    auto converted = cty::Convert(cty::Value::ObjectVal(std::move(entries)), object);
    // This fails when a member cannot convert to its declared type, and the converter's own
    // message is appended.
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
        // Null list elements are skipped instead of being turned into text.
        if (!e.IsNull()) v.Filters.push_back(e.AsString());
      }
    }
    r.Validation = std::move(v);
  }
  return r;
}

// A provider block has its type as first label and, optionally, an alias
// as second. The top-level schema asks for both labels, so the decoder's
// error for a block with only the type is dropped here; none or more than
// two labels keep the decoder's error.
constexpr std::string_view kMissingAlias = "Missing alias for provider";

// Takes the diagnostics by value and returns a copy without the entries whose summary is exactly
// kMissingAlias. All other entries keep their order.
Diagnostics WithoutMissingAlias(Diagnostics diags) {
  Diagnostics kept;
  for (const auto& d : diags) {
    if (d.summary != kMissingAlias) kept.Add(d);
  }
  return kept;
}

// The provider blocks of one or two labels, in file order.
std::vector<HCLProvider> Providers(const std::shared_ptr<const phcl::File>& file) {
  std::vector<HCLProvider> providers;
  const BodyView top(file);
  for (const phcl::Block& b : top.syntax().blocks) {
    // The syntax tree is read directly, so the label count is checked here. Blocks with zero
    // labels or more than two are skipped, and their decoder errors have already been kept.
    if (b.type != "provider" || b.labels.empty() || b.labels.size() > 2) continue;
    HCLProvider p;
    p.Type = std::string(b.labels[0]);
    if (b.labels.size() == 2) p.Alias = std::string(b.labels[1]);
    // Attrs covers the whole provider body, undecoded.
    p.Attrs = BodyView(file, b.body);
    providers.push_back(std::move(p));
  }
  return providers;
}

}  // namespace

Result<base::Value::Map> HCLConfig::ExtractQuodraRBACResources() const { return base::Value::Map{}; }

static bool IsDirectory(const std::string& path) {
  // The error_code overload returns false instead of throwing. A missing or unreadable path
  // therefore counts as a file and fails later, in parsing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

Result<std::vector<std::string>> ProjectFiles(const std::string& path) {
  if (!IsDirectory(path)) return std::vector<std::string>{path};
  std::vector<std::string> files;
  std::error_code ec;
  // The scan is not recursive. The loop stops at the first iteration error, which is reported
  // after the loop.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // The extension match is case-sensitive, so "main.QD" is left out. An entry named "x.qd" that
    // is a directory is left out too.
    if (it->path().extension() == ".qd" && !it->is_directory(typeError)) {
      files.push_back(it->path().string());
    }
  }
  if (ec) return Error::Format("failed to read directory {}: {}", path, ec.message());
  if (files.empty()) return Error::Format("no .qd files found in directory: {}", path);
  // Sorting by std::string comparison fixes the order of the merged blocks, whatever order the
  // file system lists entries in.
  std::sort(files.begin(), files.end());
  return files;
}

Result<HCLConfig> ParseHCLConfigFile(const std::string& path) {
  if (IsDirectory(path)) {
    // The recursive call normally gets a file, since ProjectFiles leaves out directories, so the
    // recursion goes one level deep.
    QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> files, ProjectFiles(path));
    HCLConfig merged;
    for (const auto& file : files) {
      // The first file that fails stops the merge, and its error is returned; nothing from earlier
      // files is kept.
      QUODRA_ASSIGN_OR_RETURN(HCLConfig one, ParseHCLConfigFile(file));
      auto append = [](auto& into, auto& from) {
        into.insert(into.end(), std::make_move_iterator(from.begin()),
                    std::make_move_iterator(from.end()));
      };
      // Records are moved rather than copied, since `one` is discarded after this iteration.
      append(merged.Providers, one.Providers);
      append(merged.Variables, one.Variables);
      append(merged.Modules, one.Modules);
      append(merged.Resources, one.Resources);
      append(merged.CreateResources, one.CreateResources);
      append(merged.DiscoverResources, one.DiscoverResources);
    }
    return merged;
  }
  log::Debug(fmt::format("Parsing HCL configuration file: {}", path));
  // Parse diagnostics are checked here and are not merged with the decode diagnostics below.
  phcl::ParsedFile parsed = quodra::hcl::ParseFileCached(path);
  if (parsed.diags.HasErrors()) {
    return Error::Format("failed to parse HCL file {}: {}", path, parsed.diags.Text()).WithCode(kHCLFileNotParsed);
  }

  HCLConfig config;
  Diagnostics diags;
  BodyContent content = BodyView(parsed.file).Content(kTopSchema, diags);
  // The filter runs right after the top-level match and before any block decoder adds entries, so
  // an entry added later is never removed.
  diags = WithoutMissingAlias(std::move(diags));
  // Providers come from the syntax tree. The provider blocks in content.blocks match no branch
  // below and are left untouched.
  config.Providers = Providers(parsed.file);
  for (const auto& block : content.blocks) {
    if (block.type == "variable") {
      config.Variables.push_back(DecodeVariable(block, diags));
    } else if (block.type == "module") {
      config.Modules.push_back(DecodeModule(block, diags));
    } else if (block.type == "resource") {
      config.Resources.push_back(DecodeResource(block, diags));
    } else if (block.type == "create") {
      HCLCreateResource r;
      // Assigning through the base-class reference lets the decoded HCLResource fill the
      // HCLCreateResource, which adds no members of its own.
      static_cast<HCLResource&>(r) = DecodeResource(block, diags);
      config.CreateResources.push_back(std::move(r));
    } else if (block.type == "discover") {
      config.DiscoverResources.push_back(DecodeDiscover(block, diags));
    }
    // output and data blocks, like the locals attribute, belong to the
    // language's other readers.
  }
  // Every block is decoded before this check, so the message lists all of the file's decode errors
  // at once, and the partly filled config is discarded.
  if (diags.HasErrors()) return Error::Format("failed to decode HCL configuration: {}", diags.Text());
  log::Debug(fmt::format("Parsed HCL configuration file: {}", path));
  return config;
}

}  // namespace quodra::config
