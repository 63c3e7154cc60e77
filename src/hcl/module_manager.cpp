/*
 * Collects `module` blocks from project files, resolves each block's source to a directory, loads
 * the module's configuration from there, evaluates its outputs and exposes them to the project.
 * The work runs in three passes over modules_, each in name order. ParseModules fills modules_.
 * LoadModules resolves sources through sources_, which is shared by every module with the same
 * source and version, and fills configs_. EvaluateModules needs both to build each module's
 * context and store its Outputs. Git sources are cloned under .quodra/modules into a directory
 * named by generateCacheKey, which loadModuleConfig recomputes to find the clone root.
 */
#include "hcl/module_manager.h"

#include <openssl/sha.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/limits.h"
#include "hcl/parse_cache.h"
#include "platform/hcl/eval.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;

// The checks run in this order. A local path containing ".git", such as "./repo.git", is still
// local. "github.com/org/repo.git" is git only because of the substring. A source like
// "ns/name/provider" falls through to registry.
std::string detectSourceType(std::string_view source) {
  if (source.starts_with("./") || source.starts_with("../") || source.starts_with("/")) return "local";
  if (source.starts_with("git::") || source.find(".git") != std::string_view::npos) return "git";
  return "registry";
}

GitSource parseGitSource(std::string_view source) {
  if (source.starts_with("git::")) source.remove_prefix(5);
  GitSource out;
  auto parsed = ParseURL(source);
  // A source the URL parser rejects is kept whole as the URL, with no ref and no sub-directory.
  if (!parsed.ok()) {
    out.URL = std::string(source);
    return out;
  }
  const ParsedURL& u = parsed.value();
  // When ref appears more than once, only its first value is used; an empty value list leaves Ref
  // empty.
  if (auto it = u.query.find("ref"); it != u.query.end() && !it->second.empty()) out.Ref = it->second.front();
  std::string path = u.path;
  std::vector<std::string> parts = base::Split(path, "//");
  // The split must give exactly two parts. With no "//", or with two or more of them, the whole
  // path stays in the URL and Subdir stays empty.
  if (parts.size() == 2) {
    path = parts[0];
    out.Subdir = parts[1];
  }
  // An ssh URL keeps its user name, which the server needs to authenticate;
  // a password is never kept.
  std::string user = u.scheme == "ssh" && !u.user.empty() ? u.user + "@" : "";
  // The URL is rebuilt from scheme, user, host and path only, so the query with its ref is not
  // part of it.
  out.URL = u.scheme + "://" + user + u.host + path;
  return out;
}

std::string generateCacheKey(std::string_view url, std::string_view ref) {
  // Only the first 8 digest bytes are hex-encoded, two digits each, giving 16 characters. The ref
  // is part of the hashed text, so the same URL at two refs gets two cache directories.
  std::string text = fmt::format("{}:{}", url, ref);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Each helper gets its own named logger; loader_ also receives the working directory.
ModuleManager::ModuleManager(const std::string& workingDir)
    : workingDir_(workingDir),
      loader_(workingDir, log::NewLogger("module_loader", nullptr, 0)),
      evaluator_(log::NewLogger("module_evaluator", nullptr, 0)),
      git_(log::NewLogger("git_fetcher", nullptr, 0)),
      logger_(log::NewLogger("module_manager", nullptr, 0)) {}

std::unique_ptr<ModuleManager> NewModuleManager(const std::string& workingDir) {
  return std::make_unique<ModuleManager>(workingDir);
}

Result<std::unique_ptr<ModuleManager>> LoadProjectModules(const std::vector<std::string>& files,
                                                          const std::string& workingDir,
                                                          const EvalContext& caller,
                                                          const base::Context& run) {
  auto modules = NewModuleManager(workingDir);
  for (const auto& file : files) {
    // File text comes through the file cache. A read failure stops the load before any later file
    // is parsed.
    auto text = ReadFileCached(file);
    if (!text.ok()) return Error::Wrap(text.error(), "failed to read config file");
    // Blocks from all files go into one manager, so a module name repeated in a later file
    // replaces the earlier block.
    QUODRA_RETURN_IF_ERROR(modules->ParseModules(file, *text));
  }
  // With no module blocks, neither loading nor evaluation runs, and the empty manager is returned.
  if (modules->Modules().empty()) return modules;
  if (auto err = modules->LoadModules(run)) return Error::Wrap(err, "failed to load modules");
  // This check comes after loading, so a run that has ended by then is reported with its own error
  // and no module is evaluated.
  if (run.Done()) return Error::Wrap(run.Err(), "failed to load modules");
  if (auto err = modules->EvaluateModules(caller)) return Error::Wrap(err, "failed to evaluate modules");
  return modules;
}

Error ModuleManager::ParseModules(const std::string& path, const std::string& content) {
  logger_->Debug("Parsing modules from file", "filename", path);
  // Parsing goes through the parse cache, and its diagnostics are checked before any block is
  // read.
  auto parsed = ParseCached(content, path);
  if (parsed->diags.HasErrors()) return Error::Format("failed to parse HCL: {}", parsed->diags.Text());
  // The schema has no attributes and one block type, `module`, whose single label is the name.
  // PartialContent leaves every other block and attribute of the file alone.
  static const phcl::BodySchema kTop{{}, {{"module", {"name"}}}};
  phcl::Diagnostics diags;
  auto top = phcl::BodyView(parsed->file).PartialContent(kTop, nullptr, diags);
  if (diags.HasErrors()) return Error::Format("failed to extract module blocks: {}", diags.Text());
  for (const auto& block : top.blocks) {
    phcl::Diagnostics blockDiags;
    Module m = DecodeModuleBlock(block, path, blockDiags);
    if (blockDiags.HasErrors()) return Error::Format("failed to decode module {}: {}", m.Name, blockDiags.Text());
    if (m.Source.empty()) return Error::Format("module {}: source is required", m.Name);
    // Name and source are copied before m is moved into the map, so the log line can still use
    // them.
    std::string name = m.Name, source = m.Source;
    // A second block with the same name, in this file or another, replaces the first.
    modules_.insert_or_assign(name, std::move(m));
    logger_->Info("Parsed module", "name", name, "source", source);
  }
  return Error();
}

Error ModuleManager::LoadModules(const base::Context& ctx) {
  logger_->Debug("Loading all modules", "count", modules_.size());
  // std::map iterates by name, so modules load alphabetically and the first failure stops the
  // rest.
  for (const auto& [name, module] : modules_) {
    if (auto err = LoadModule(ctx, name)) return Error::Wrapf(err, "failed to load module {}", name);
  }
  return Error();
}

Error ModuleManager::LoadModule(const base::Context& ctx, const std::string& name, bool update) {
  auto it = modules_.find(name);
  if (it == modules_.end()) return Error::Format("module {} not found", name);
  Module& module = it->second;
  logger_->Debug("Loading module", "name", name, "source", module.Source);
  // Resolutions are cached in sources_ by source and version. update therefore only takes effect
  // the first time a given source and version are resolved.
  auto source = resolveModuleSource(ctx, module.Source, module.Version, update);
  if (!source.ok()) return Error::Wrapf(source.error(), "failed to resolve source for module {}", name);
  // LoadedSource holds the shared resolution, which other modules with the same source and version
  // also point to.
  module.LoadedSource = source.value();
  auto config = loadModuleConfig(*module.LoadedSource);
  if (!config.ok()) return Error::Wrapf(config.error(), "failed to load config for module {}", name);
  // Loading the same name again replaces its earlier configuration.
  configs_.insert_or_assign(name, std::move(config).value());
  logger_->Info("Loaded module", "name", name, "path", module.LoadedSource->ResolvedPath);
  return Error();
}

Result<std::shared_ptr<const ModuleSource>> ModuleManager::resolveModuleSource(
    const base::Context& ctx, const std::string& source, const std::optional<std::string>& version, bool update) {
  std::string key = version ? source + "@" + *version : source;
  if (auto it = sources_.find(key); it != sources_.end()) return it->second;
  std::string type = detectSourceType(source);
  Result<ModuleSource> resolved = type == "local" ? resolveLocalSource(source)
                                  : type == "git" ? resolveGitSource(ctx, source, version, update)
                                                  : resolveRegistrySource(source, version);
  // Failures are not stored, so the next call tries to resolve again.
  if (!resolved.ok()) return resolved.error();
  auto shared = std::make_shared<const ModuleSource>(std::move(resolved).value());
  sources_.emplace(key, shared);
  return shared;
}

Result<ModuleSource> ModuleManager::resolveLocalSource(const std::string& source) {
  // Joined as text, so a source beginning with "/" also lies under the
  // working directory.
  std::string path = base::JoinPath(workingDir_, source);
  std::error_code ec;
  // Only a missing path is refused; a status error of any other kind still lets the source
  // resolve.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
    return Error::Format("local module path does not exist: {}", path);
  }
  ModuleSource s;
  s.Type = "local";
  s.OriginalSource = source;
  s.ResolvedPath = path;
  s.CacheKey = "local:" + path;
  s.LastFetched = base::Time::Now();
  return s;
}

Result<ModuleSource> ModuleManager::resolveGitSource(const base::Context& ctx, const std::string& source,
                                                     const std::optional<std::string>& version, bool update) {
  // The configured timeout is read and applied to the fetcher on every Git resolution, before the
  // git installation is checked.
  auto timeout = config::GitTimeout();
  if (!timeout.ok()) return timeout.error();
  git_.SetTimeout(timeout.value());
  if (auto err = git_.ValidateGitInstallation()) return Error::Wrap(err, "Git support not available");
  GitSource git = parseGitSource(source);
  // A ref in the source's query wins; the module's version is used only when the query gave none.
  if (git.Ref.empty() && version) git.Ref = *version;
  std::string cacheDir = base::JoinPath(workingDir_, ".quodra/modules");
  if (auto err = base::MakeDirs(cacheDir, 0755)) return Error::Wrap(err, "failed to create cache directory");
  // The clone directory is named by the cache key of URL and ref, the same name loadModuleConfig
  // recomputes for the module root.
  std::string clonePath = base::JoinPath(cacheDir, generateCacheKey(git.URL, git.Ref));
  // ctx bounds the fetch, and update is passed on to the fetcher.
  if (auto err = git_.FetchModule(ctx, git.URL, git.Ref, clonePath, update)) {
    return Error::Wrap(err, "failed to fetch Git module");
  }
  std::string resolved = clonePath;
  if (!git.Subdir.empty()) {
    // Joined as text and checked lexically, then resolved on disk: neither
    // "../", an absolute sub-directory nor a symbolic link in the
    // repository may lead out of the clone.
    resolved = base::JoinPath(clonePath, git.Subdir);
    if (!base::IsWithin(clonePath, resolved)) {
      return Error::Format("subdirectory {} lies outside Git module {}", git.Subdir, git.URL);
    }
    std::error_code ec;
    if (!std::filesystem::exists(resolved, ec)) {
      return Error::Format("subdirectory {} not found in Git module {}", git.Subdir, git.URL);
    }
    auto realClone = base::RealPath(clonePath);
    auto realSubdir = base::RealPath(resolved);
    if (!realClone.ok()) return realClone.error();
    if (!realSubdir.ok()) return realSubdir.error();
    if (!base::IsWithin(realClone.value(), realSubdir.value())) {
      return Error::Format("subdirectory {} lies outside Git module {}", git.Subdir, git.URL);
    }
  }
  std::string checksum;
  // The commit is read from the clone root, not the sub-directory. If that read fails, only a
  // warning is logged and the ref, possibly empty, becomes the checksum.
  auto commit = git_.GetCurrentCommit(clonePath);
  if (commit.ok()) {
    checksum = commit.value();
  } else {
    logger_->Warn("Failed to get current commit", "path", clonePath, "error", commit.error());
    checksum = git.Ref;
  }
  ModuleSource s;
  s.Type = "git";
  s.OriginalSource = source;
  s.ResolvedPath = resolved;
  s.RemoteURL = git.URL;
  s.Ref = git.Ref;
  s.Subdir = git.Subdir;
  s.Checksum = checksum;
  // Unlike the clone directory name, CacheKey spells out URL and ref as plain text and leaves out
  // the sub-directory.
  s.CacheKey = "git:" + git.URL + ":" + git.Ref;
  s.LastFetched = base::Time::Now();
  s.Metadata = {{"commit_hash", checksum}, {"git_url", git.URL}};
  return s;
}

// Nothing downloads registry modules, so a well-formed registry source is
// refused rather than resolved to a directory that does not hold it.
Result<ModuleSource> ModuleManager::resolveRegistrySource(const std::string& source,
                                                         const std::optional<std::string>& version) {
  (void)version;
  // The split must give exactly three parts, so "ns/name/provider" passes the shape check and
  // "ns/name" fails it. Either way the call returns an error.
  if (base::Split(source, "/").size() != 3) {
    return Error::Format("invalid registry source format: {} (expected: namespace/name/provider)", source);
  }
  return Error::Format("registry module sources are not supported: {}", source);
}

Result<std::string> ModuleManager::findMainConfigFile(const std::string& dir) {
  // Candidates are tried in this order, and the first path whose status call reports no error is
  // returned. "main.qd" thus wins over "main.hcl" when both are present.
  for (const char* name : {"main.qd", "main.hcl", "module.qd", "module.hcl"}) {
    std::string path = base::JoinPath(dir, name);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (!ec) return path;
  }
  return Error::Format("no main configuration file found in {}", dir);
}

Result<ModuleConfig> ModuleManager::loadModuleConfig(const ModuleSource& source) {
  // The load fails first if the resolved directory holds none of the four main-file names.
  QUODRA_ASSIGN_OR_RETURN(std::string mainFile, findMainConfigFile(source.ResolvedPath));
  // The module's files must lie in its root: the whole clone of a Git
  // module, the directory of a local one.
  std::string rootPath = source.ResolvedPath;
  if (source.Type == "git") {
    // This uses the same join and key that resolveGitSource used for the clone path. For a Git
    // module rootPath is therefore the clone, even when ResolvedPath is a sub-directory of it.
    rootPath = base::JoinPath(base::JoinPath(workingDir_, ".quodra/modules"),
                              generateCacheKey(source.RemoteURL, source.Ref));
  }
  // The root is handed to the loader as a real path; a root that cannot be resolved fails the
  // load.
  auto root = base::RealPath(rootPath);
  if (!root.ok()) return Error::Wrap(root.error(), "failed to load module configuration");
  ModuleConfig config;
  config.Source = source;
  // WorkingDir is the resolved directory. For a Git module with a sub-directory, that lies below
  // the root.
  config.WorkingDir = source.ResolvedPath;
  if (auto err = loader_.LoadModuleConfiguration(mainFile, config, root.value())) {
    return Error::Wrap(err, "failed to load module configuration");
  }
  return config;
}

Error ModuleManager::EvaluateModules(const EvalContext& caller) {
  logger_->Debug("Evaluating all modules", "count", modules_.size());
  for (const auto& [name, module] : modules_) {
    if (auto err = EvaluateModule(name, caller)) return Error::Wrapf(err, "failed to evaluate module {}", name);
  }
  return Error();
}

Error ModuleManager::EvaluateModule(const std::string& name, const EvalContext& caller) {
  auto it = modules_.find(name);
  if (it == modules_.end()) return Error::Format("module {} not found", name);
  auto config = configs_.find(name);
  // Evaluation needs LoadModule to have stored a configuration for this name first.
  if (config == configs_.end()) return Error::Format("config for module {} not loaded", name);
  logger_->Debug("Evaluating module", "name", name);
  // caller is passed by address, so createModuleContext gets a non-null caller on this path.
  QUODRA_ASSIGN_OR_RETURN(EvalContext ctx, createModuleContext(it->second, config->second, &caller));
  auto outputs = evaluator_.EvaluateModule(config->second, ctx);
  if (!outputs.ok()) return Error::Wrapf(outputs.error(), "failed to evaluate module {}", name);
  // These outputs replace those of any earlier evaluation, and EvaluatedAt records when that
  // happened.
  it->second.Outputs = std::move(outputs).value();
  it->second.EvaluatedAt = base::Time::Now();
  logger_->Info("Evaluated module", "name", name, "outputs", it->second.Outputs.size());
  return Error();
}

Result<EvalContext> ModuleManager::createModuleContext(const Module& module, const ModuleConfig& config,
                                                       const EvalContext* caller) {
  // Starts from a fresh table context. The caller's contents are copied in and its var and local
  // removed, so module code cannot read the project's variables or locals.
  EvalContext ctx = NewTableContext();
  if (caller) {
    CopyContext(ctx, caller);
    ctx.variables->erase("var");
    ctx.variables->erase("local");
  }
  // Declarations come from the module's loaded configuration; without any, a new manager for the
  // module's directory is used.
  VariableManager declarations = config.Declarations ? *config.Declarations : NewVariableManager(config.WorkingDir);
  for (const auto& [name, expr] : module.Variables) {
    // An input that names no declared variable is an error rather than being ignored.
    if (!declarations.Variables().contains(name)) {
      return Error::Format("module {}: input {} is not a declared variable of the module", module.Name, name);
    }
    phcl::Diagnostics diags;
    // Inputs are evaluated in the caller's context, not the module's, so they may refer to the
    // project's var and local.
    cty::Value value = phcl::Evaluate(expr, caller, diags);
    if (diags.HasErrors()) {
      return Error::Format("module {}: failed to evaluate input {}: {}", module.Name, name, diags.Text());
    }
    // Each input is stored with the CommandLine source. SetVariable's error means it refused the
    // value for that variable.
    if (auto err = declarations.SetVariable(name, value, VariableSource::CommandLine)) {
      return Error::Wrapf(err, "module {}: invalid value for variable {}", module.Name, name);
    }
  }
  for (const auto& [name, variable] : declarations.Variables()) {
    // A variable still without a value after the inputs is an error unless it is nullable.
    if (declarations.Value(name) == nullptr && !variable.Nullable) {
      return Error::Format("module {}: variable {} has no default and no input was given", module.Name, name);
    }
  }
  // Validation runs before finalization, and either failure is prefixed with the module name.
  if (auto err = declarations.ValidateAllVariables()) return Error::Wrapf(err, "module {}", module.Name);
  if (auto err = declarations.FinalizeVariables()) return Error::Wrapf(err, "module {}", module.Name);
  EvalContext vars = declarations.GetEvaluationContext();
  const cty::Value* var = vars.FindVariable("var");
  // When the declarations produce no var, an empty object is set so that var is still defined
  // inside the module.
  ctx.SetVariable("var", var ? *var : cty::Value::EmptyObject());
  return ctx;
}

EvalContext ModuleManager::GetEvaluationContext() const {
  // Example: module "net" with output "id" becomes module.net.id. Modules without outputs are left
  // out, and when no module has any, module is not set at all.
  EvalContext ctx = NewTableContext();
  cty::Value::Entries entries;
  for (const auto& [name, module] : modules_) {
    if (module.Outputs.empty()) continue;
    cty::Value::Entries outputs(module.Outputs.begin(), module.Outputs.end());
    entries.emplace_back(name, cty::Value::ObjectVal(std::move(outputs)));
  }
  if (!entries.empty()) ctx.SetVariable("module", cty::Value::ObjectVal(std::move(entries)));
  return ctx;
}

}  // namespace quodra::hcl
