// The modules of one working directory: their `module` blocks, the sources
// those resolve to (local directories, or Git repositories cloned into the
// module cache .quodra/modules), the configurations loaded from them, and
// their evaluated outputs, offered to the project as module.NAME.OUTPUT.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hcl/git_fetcher.h"
#include "hcl/module.h"
#include "hcl/module_loader.h"
#include "hcl/parser.h"
#include "log/logger.h"

namespace quodra::hcl {

// "local" for "./", "../" and "/" sources, "git" for "git::" sources and any
// source containing ".git", "registry" otherwise.
std::string detectSourceType(std::string_view source);

// A Git source split into the repository URL (scheme, the user name of an
// ssh URL, host and path), the sub-directory after a single "//" in the path,
// and the "ref" query parameter.
struct GitSource {
  std::string URL;
  std::string Subdir;
  std::string Ref;
};
GitSource parseGitSource(std::string_view source);

// The first 16 hexadecimal digits of SHA-256 of "<url>:<ref>".
std::string generateCacheKey(std::string_view url, std::string_view ref);

// Used by one thread at a time.
class ModuleManager : public ModuleStage {
 public:
  explicit ModuleManager(const std::string& workingDir);

  // Reads the `module` blocks of one file. Errors: "failed to parse HCL:
  // ...", "failed to extract module blocks: ...", "failed to decode module
  // <name>: ...", "module <name>: source is required".
  base::Error ParseModules(const std::string& path, const std::string& content) override;

  // Loads every module ("failed to load module <name>: ...").
  base::Error LoadModules(const base::Context& ctx) override;
  // Resolves the module's source and loads its configuration. With
  // `update`, a Git repository already in the cache is brought up to date.
  base::Error LoadModule(const base::Context& ctx, const std::string& name, bool update = false);

  // Evaluates every module's outputs ("failed to evaluate module <name>:
  // ..."). Each input is evaluated in `caller` and converted to the type of
  // the variable it names; inside the module `var` holds the declared
  // defaults overlaid by the inputs, and the caller's `var` and `local` are
  // not visible.
  base::Error EvaluateModules(const EvalContext& caller) override;
  base::Error EvaluateModule(const std::string& name, const EvalContext& caller);

  // The root `module` (when any module has outputs) and the function table.
  EvalContext GetEvaluationContext() const override;

  const std::map<std::string, Module>& Modules() const { return modules_; }
  const std::map<std::string, ModuleConfig>& Configs() const { return configs_; }

 private:
  base::Result<std::shared_ptr<const ModuleSource>> resolveModuleSource(const base::Context& ctx,
                                                                         const std::string& source,
                                                                         const std::optional<std::string>& version,
                                                                         bool update);
  base::Result<ModuleSource> resolveLocalSource(const std::string& source);
  base::Result<ModuleSource> resolveGitSource(const base::Context& ctx, const std::string& source,
                                              const std::optional<std::string>& version, bool update);
  base::Result<ModuleSource> resolveRegistrySource(const std::string& source,
                                                   const std::optional<std::string>& version);
  base::Result<ModuleConfig> loadModuleConfig(const ModuleSource& source);
  base::Result<std::string> findMainConfigFile(const std::string& dir);
  base::Result<EvalContext> createModuleContext(const Module& module, const ModuleConfig& config,
                                                const EvalContext* caller);

  std::string workingDir_;
  std::map<std::string, Module> modules_;
  std::map<std::string, ModuleConfig> configs_;
  std::map<std::string, std::shared_ptr<const ModuleSource>> sources_;
  ModuleLoader loader_;
  ModuleEvaluator evaluator_;
  GitFetcher git_;
  std::shared_ptr<log::Logger> logger_;
};

std::unique_ptr<ModuleManager> NewModuleManager(const std::string& workingDir);

// The modules that the project files `files` declare (their text read
// through the file cache), resolved against `workingDir` and loaded under
// `run` (a Git fetch under way ends when it is cancelled or past its
// deadline), then evaluated with `caller`, the project's variables and
// locals. The manager's GetEvaluationContext then holds their outputs.
// Errors: ParseModules's, "failed to load modules: ...", "failed to
// evaluate modules: ...", and the run's error once it has ended.
base::Result<std::unique_ptr<ModuleManager>> LoadProjectModules(const std::vector<std::string>& files,
                                                                const std::string& workingDir,
                                                                const EvalContext& caller,
                                                                const base::Context& run);

}  // namespace quodra::hcl
