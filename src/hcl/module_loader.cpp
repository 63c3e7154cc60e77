/*
 * Reads a module's directory into a ModuleConfig. It parses the main file, checks its blocks
 * against the module schema, and reads variables, outputs, providers, resources and child modules
 * in that order. It then merges the other ".qd" and ".hcl" files in name order. Three pieces of
 * state are shared per load: root_ bounds every file read, parser_ caches parses by path, and
 * declarations_ gathers variable declarations from all files until it is handed to
 * config.Declarations. ModuleEvaluator evaluates each output's expression in a context the caller
 * supplies.
 */
#include "hcl/module_loader.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "platform/hcl/eval.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;

namespace {

// The number of labels each block type of a module file takes; a provider
// takes one or two (type and alias).
std::optional<std::pair<std::size_t, std::size_t>> LabelCounts(std::string_view type) {
  // These blocks take exactly one label.
  if (type == "variable" || type == "output" || type == "module") return std::pair<std::size_t, std::size_t>{1, 1};
  if (type == "provider") return std::pair<std::size_t, std::size_t>{1, 2};
  if (type == "resource" || type == "create" || type == "discover" || type == "data") {
    return std::pair<std::size_t, std::size_t>{2, 2};
  }
  // A `locals` block takes no label.
  if (type == "locals") return std::pair<std::size_t, std::size_t>{0, 0};
  // Any other type is unsupported.
  return std::nullopt;
}

// The blocks of a module file in source order; anything the module schema
// does not allow goes to `diags`.
std::vector<phcl::ContentBlock> ExtractContent(const std::shared_ptr<const phcl::File>& file,
                                               phcl::Diagnostics& diags) {
  // Only the `locals` attribute may appear at top level; it is allowed here but not read by this
  // loader.
  for (const phcl::Attribute& attr : file->body().attributes) {
    if (attr.name == "locals") continue;
    diags.AddError("Unsupported argument", fmt::format("An argument named \"{}\" is not expected here.", attr.name),
                   attr.NameRange());
  }
  std::vector<phcl::ContentBlock> blocks;
  for (const phcl::Block& block : file->body().blocks) {
    auto counts = LabelCounts(block.type);
    if (!counts) {
      diags.AddError("Unsupported block type",
                     fmt::format("Blocks of type \"{}\" are not expected here.", block.type), block.typeRange);
      continue;
    }
    // For example, a provider with three labels gets "Extraneous label for provider"; the detail
    // text names only the minimum count.
    if (block.labels.size() < counts->first || block.labels.size() > counts->second) {
      diags.AddError(block.labels.size() < counts->first ? "Missing name for " + std::string(block.type)
                                                         : "Extraneous label for " + std::string(block.type),
                     fmt::format("A \"{}\" block takes {} label(s).", block.type, counts->first),
                     block.DefRange());
      // A rejected block is skipped, but its error stays in `diags`, so the caller still fails.
      continue;
    }
    phcl::ContentBlock cb;
    cb.type = block.type;
    cb.labels.assign(block.labels.begin(), block.labels.end());
    // The body view holds the file's shared pointer, which keeps the file alive while the block is
    // used.
    cb.body = phcl::BodyView(file, block.body);
    cb.defRange = block.DefRange();
    cb.typeRange = block.typeRange;
    blocks.push_back(std::move(cb));
  }
  return blocks;
}

// A description or sensitivity literal: taken only when it evaluates
// without any diagnostic to the wanted type.
std::optional<cty::Value> Literal(const phcl::ContentAttribute& attr, const cty::Type& type) {
  phcl::Diagnostics diags;
  cty::Value v = phcl::Evaluate(attr.expr, nullptr, diags);
  // Any diagnostic, even a warning, rejects the value; for example, `description = var.x` leaves
  // the description unset.
  if (!diags.empty() || v.IsNull() || !v.IsKnown() || v.type() != type) return std::nullopt;
  return v;
}

std::map<std::string, std::string> RangeTexts(const std::vector<phcl::ContentAttribute>& attrs) {
  std::map<std::string, std::string> out;
  // A later attribute with the same name replaces an earlier one.
  for (const auto& attr : attrs) out.insert_or_assign(std::string(attr.name), phcl::RangeText(attr.range));
  return out;
}

std::string Label(const phcl::ContentBlock& block, std::size_t i) {
  // A missing label gives an empty string.
  return i < block.labels.size() ? std::string(block.labels[i]) : std::string();
}

}  // namespace

std::string buildResourceAddress(const std::vector<std::string>& path, const std::string& type,
                                 const std::string& name) {
  // For example, path {"a","b"}, type "t" and name "n" give "module.a/b.t.n"; an empty path gives
  // "t.n".
  if (path.empty()) return type + "." + name;
  return "module." + base::Join(path, "/") + "." + type + "." + name;
}

Result<phcl::ParsedFile> ModuleLoader::parseModuleFile(const std::string& path) {
  // A path parsed before is returned from the cache without reading the file again, so
  // ReadFileWithin is not reapplied for it.
  if (const phcl::ParsedFile* cached = parser_.Cached(path)) return *cached;
  auto bytes = base::ReadFileWithin(path, root_);
  if (!bytes.ok()) return bytes.error();
  return parser_.ParseHCL(std::move(bytes).value(), path);
}

Error ModuleLoader::LoadModuleConfiguration(const std::string& mainFile, ModuleConfig& config,
                                            const std::string& root) {
  logger_->Debug("Loading module configuration", "path", mainFile);
  std::filesystem::path main(mainFile);
  // With no root given, the real path of the main file's directory is used, or "." when the main
  // file has no directory part.
  if (root.empty()) {
    auto real = base::RealPath(main.parent_path().empty() ? "." : main.parent_path().string());
    if (!real.ok()) return Error::Wrap(real.error(), "failed to parse module config");
    root_ = real.value();
  } else {
    root_ = root;
  }
  auto read = parseModuleFile(mainFile);
  if (!read.ok()) return Error::Wrap(read.error(), "failed to parse module config");
  const phcl::ParsedFile& parsed = read.value();
  if (parsed.diags.HasErrors()) return Error::Format("failed to parse module config: {}", parsed.diags.Text());
  phcl::Diagnostics diags;
  auto blocks = ExtractContent(parsed.file, diags);
  if (diags.HasErrors()) return Error::Format("failed to extract module content: {}", diags.Text());

  // Each load starts a new set of declarations, which the additional files then add to.
  declarations_ = std::make_shared<VariableManager>(NewVariableManager(main.parent_path().string()));
  if (auto err = loadVariables(*parsed.file, config)) return Error::Wrap(err, "failed to load variables");
  if (auto err = loadOutputs(blocks, config)) return Error::Wrap(err, "failed to load outputs");
  if (auto err = loadProviders(blocks, config)) return Error::Wrap(err, "failed to load providers");
  // Resource problems only produce warnings, so this step cannot fail.
  loadResources(blocks, config);
  if (auto err = loadChildModules(blocks, config)) return Error::Wrap(err, "failed to load child modules");
  std::string dir = main.parent_path().string();
  if (dir.empty()) dir = ".";
  // The main file's name is passed so the directory scan skips it.
  if (auto err = loadAdditionalFiles(dir, main.filename().string(), config)) {
    return Error::Wrap(err, "failed to load additional files");
  }
  // After the move, declarations_ is empty until the next load.
  config.Declarations = std::move(declarations_);
  logger_->Info("Loaded module configuration", "variables", config.Variables.size(), "outputs",
                config.Outputs.size(), "providers", config.Providers.size(), "resources",
                config.Resources.size(), "child_modules", config.ChildModules.size());
  return Error();
}

// Variables are declared exactly as in a project's own files (type,
// default, description, sensitive, nullable and validation blocks), so the
// inputs of a call are converted and checked like any other value.
Error ModuleLoader::loadVariables(const phcl::File& file, ModuleConfig& config) {
  // Declarations accumulate across files, and config.Variables is replaced each time with the
  // whole accumulated set.
  QUODRA_RETURN_IF_ERROR(declarations_->ParseVariables(std::string(file.filename()), file.source()));
  config.Variables = declarations_->Variables();
  return Error();
}

Error ModuleLoader::loadOutputs(const std::vector<phcl::ContentBlock>& blocks, ModuleConfig& config) {
  for (const auto& block : blocks) {
    if (block.type != "output") continue;
    std::string name = Label(block, 0);
    phcl::Diagnostics diags;
    auto attrs = block.body.JustAttributes(diags);
    if (diags.HasErrors()) return Error::Format("failed to parse output {} attributes: {}", name, diags.Text());
    Output out;
    out.Name = name;
    out.SourceLocation = std::string(block.body.file()->filename());
    for (const auto& attr : attrs) {
      // The value expression is kept unevaluated; an output without one fails later in
      // EvaluateModule.
      if (attr.name == "value") {
        out.Value = attr.expr;
      } else if (attr.name == "description") {
        if (auto v = Literal(attr, cty::Type::String())) out.Description = v->AsString();
      } else if (attr.name == "sensitive") {
        if (auto v = Literal(attr, cty::Type::Bool())) out.Sensitive = v->AsBool();
      }
    }
    // A later file's output with the same name replaces the earlier one.
    config.Outputs.insert_or_assign(name, std::move(out));
  }
  return Error();
}

Error ModuleLoader::loadProviders(const std::vector<phcl::ContentBlock>& blocks, ModuleConfig& config) {
  for (const auto& block : blocks) {
    if (block.type != "provider") continue;
    phcl::Diagnostics diags;
    auto attrs = block.body.JustAttributes(diags);
    if (diags.HasErrors()) {
      return Error::Format("failed to parse provider {} attributes: {}", Label(block, 0), diags.Text());
    }
    // Version is left empty; Requirements holds each attribute's source text.
    config.Providers.push_back(ModuleProvider{Label(block, 0), Label(block, 1), "", RangeTexts(attrs)});
  }
  return Error();
}

void ModuleLoader::loadResources(const std::vector<phcl::ContentBlock>& blocks, ModuleConfig& config) {
  for (const auto& block : blocks) {
    if (block.type != "resource" && block.type != "create" && block.type != "discover" && block.type != "data") {
      continue;
    }
    ModuleResource r;
    r.Type = Label(block, 0);
    r.Name = Label(block, 1);
    // The address is built from config.Path as it stands when loading, so the path must be set
    // before the load.
    r.ModulePath = config.Path;
    r.Address = buildResourceAddress(config.Path, r.Type, r.Name);
    phcl::Diagnostics diags;
    auto attrs = block.body.JustAttributes(diags);
    if (diags.HasErrors()) {
      // A resource whose body cannot be read is still appended, with an empty Config.
      logger_->Warn("Failed to parse resource attributes", "error", diags.Text());
    } else {
      r.Config = RangeTexts(attrs);
    }
    config.Resources.push_back(std::move(r));
  }
}

Error ModuleLoader::loadChildModules(const std::vector<phcl::ContentBlock>& blocks, ModuleConfig& config) {
  for (const auto& block : blocks) {
    if (block.type != "module") continue;
    phcl::Diagnostics diags;
    Module m = DecodeModuleBlock(block, std::string(block.body.file()->filename()), diags);
    // A child module that fails to decode fails the whole load.
    if (diags.HasErrors()) return Error::Format("failed to decode child module {}: {}", m.Name, diags.Text());
    // A later block with the same name replaces an earlier one.
    config.ChildModules.insert_or_assign(m.Name, std::move(m));
  }
  return Error();
}

Error ModuleLoader::loadAdditionalFiles(const std::string& dir, const std::string& mainName, ModuleConfig& config) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // Listing stops at the first error, and the check below reports it.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Error::Wrapf(Error::New(ec.message()), "failed to read directory {}", dir);
  // Entries are sorted by file name, which makes the merge order fixed, so later names win.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code dirEc;
    // When the kind of an entry cannot be read, the entry is treated as not being a directory.
    if (entry.is_directory(dirEc)) continue;
    std::string name = entry.path().filename().string();
    std::string ext = entry.path().extension().string();
    if (ext != ".qd" && ext != ".hcl") continue;
    // "main.qd" and "main.hcl" are always skipped, besides the main file itself.
    if (name == "main.qd" || name == "main.hcl" || name == mainName) continue;
    // A file that cannot be read, or that lies outside the module through a
    // symbolic link, fails the load; only a file that does not parse is
    // skipped.
    auto read = parseModuleFile((std::filesystem::path(dir) / name).string());
    // The read error is returned as it is; LoadModuleConfiguration adds the wrapping.
    if (!read.ok()) return read.error();
    const phcl::ParsedFile& parsed = read.value();
    if (parsed.diags.HasErrors()) {
      logger_->Warn("Failed to parse additional config file", "file", name, "error", parsed.diags.Text());
      continue;
    }
    // A merge failure only warns, but whatever was merged before the failing step stays in
    // `config`.
    if (auto err = mergeAdditionalFile(parsed.file, config)) {
      logger_->Warn("Failed to merge additional config file", "file", name, "error", err);
    }
  }
  return Error();
}

Error ModuleLoader::mergeAdditionalFile(const std::shared_ptr<const phcl::File>& file, ModuleConfig& config) {
  phcl::Diagnostics diags;
  auto blocks = ExtractContent(file, diags);
  if (diags.HasErrors()) return Error::Format("failed to extract additional file content: {}", diags.Text());
  // Only variables, outputs and resources of an additional file are merged; its providers and
  // child modules are not read.
  if (auto err = loadVariables(*file, config)) return Error::Wrap(err, "failed to merge variables");
  if (auto err = loadOutputs(blocks, config)) return Error::Wrap(err, "failed to merge outputs");
  loadResources(blocks, config);
  return Error();
}

Result<std::map<std::string, cty::Value>> ModuleEvaluator::EvaluateModule(const ModuleConfig& config,
                                                                         const EvalContext& ctx) {
  logger_->Debug("Evaluating module", "path", config.WorkingDir);
  std::map<std::string, cty::Value> values;
  for (const auto& [name, output] : config.Outputs) {
    // One output without a value fails the whole evaluation, and no values are returned.
    if (!output.Value) {
      return Error::Format("failed to evaluate output {}: output {} has no value expression", name, name);
    }
    phcl::Diagnostics diags;
    cty::Value v = phcl::Evaluate(output.Value, &ctx, diags);
    if (diags.HasErrors()) {
      return Error::Format("failed to evaluate output {}: failed to evaluate output expression: {}", name,
                           diags.Text());
    }
    // The outputs come out in name order, since both maps are ordered by name.
    values.insert_or_assign(name, std::move(v));
  }
  logger_->Debug("Module evaluation completed", "outputs", values.size());
  return values;
}

}  // namespace quodra::hcl
