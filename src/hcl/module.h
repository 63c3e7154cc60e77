// The records of modules: a `module` block as written, the source it
// resolved to, and the configuration loaded from that source.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "hcl/outputs.h"
#include "hcl/variables.h"
#include "platform/cty/value.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/content.h"
#include "platform/hcl/pos.h"

namespace quodra::hcl {

// One resolved module source.
struct ModuleSource {
  std::string Type;  // "local", "git" or "registry"
  std::string OriginalSource;
  std::string ResolvedPath;  // the directory holding the module's files
  std::string RemoteURL;     // git: the normalised repository URL
  std::string Version;       // registry: the requested version
  std::string Ref;           // git: the branch, tag or commit requested
  std::string Subdir;        // git: the repository's sub-directory holding the module
  std::string Checksum;      // git: the commit checked out (the ref when unreadable)
  std::string CacheKey;
  base::Time LastFetched;
  std::map<std::string, std::string> Metadata;
};

// One `module` block.
struct Module {
  std::string Name;
  std::string Source;
  std::optional<std::string> Version;
  // The inputs, unevaluated: every attribute besides source and version.
  std::map<std::string, platform::hcl::ExprPtr> Variables;
  platform::hcl::Range Range;
  std::string DeclaredAt;
  std::shared_ptr<const ModuleSource> LoadedSource;
  std::map<std::string, platform::cty::Value> Outputs;
  std::optional<base::Time> EvaluatedAt;
};

struct ModuleProvider {
  std::string Type;
  std::string Alias;
  std::string Version;
  // Attribute name to the text of its source range.
  std::map<std::string, std::string> Requirements;
};

struct ModuleResource {
  std::string Type;
  std::string Name;
  std::string Provider;
  // Attribute name to the text of its source range.
  std::map<std::string, std::string> Config;
  std::vector<std::string> ModulePath;
  std::string Address;
};

// A loaded module.
struct ModuleConfig {
  ModuleSource Source;
  // The declared input variables with their types and converted defaults.
  std::map<std::string, Variable> Variables;
  std::map<std::string, Output> Outputs;
  std::vector<ModuleProvider> Providers;
  std::vector<ModuleResource> Resources;
  // Recorded only, never resolved or loaded.
  std::map<std::string, Module> ChildModules;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Path;
  std::string WorkingDir;
  std::vector<std::string> EvaluationOrder;
  // The variable declarations, ready to take the inputs of one call.
  std::shared_ptr<const VariableManager> Declarations;
};

// Decodes the body of a `module` block (labels already checked) without an
// evaluation context: `source` is a required text, `version` an optional
// text, every other attribute an input. A nested block is an error. The
// problems go to `diags`.
Module DecodeModuleBlock(const platform::hcl::ContentBlock& block, const std::string& declaredAt,
                         platform::hcl::Diagnostics& diags);

// The serialised form of a source: keys "type", "original_source",
// "resolved_path", "remote_url", "version", "ref", "subdir", "checksum",
// "cache_key", "last_fetched" (RFC 3339 with nanoseconds) and "metadata", in
// that order; empty remote_url, version, ref, subdir, checksum and metadata
// are left out.
std::string ModuleSourceJSON(const ModuleSource& s);

}  // namespace quodra::hcl
