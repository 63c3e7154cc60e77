// The block-level reading of one HCL project file: its provider, variable,
// module, resource, create and discover blocks decoded without evaluating
// anything beyond literals, for callers that only need the blocks' shape.
//
// Decoded texts, flags, lists and integers must be literals (a reference or
// a function call is an error); attributes kept as expressions may hold
// anything and are not evaluated here. The rest of a provider, module,
// resource, create, discover or provisioner body is kept undecoded in
// `Attrs`. The locals attribute and the output and data blocks that the
// language's other readers use are accepted and not decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/value.h"
#include "platform/hcl/ast.h"
#include "platform/hcl/content.h"

namespace quodra::config {

struct HCLProvider {
  std::string Type;
  std::string Alias;  // empty for a block labelled with its type alone
  platform::hcl::BodyView Attrs;
};

struct HCLVariable {
  std::string Name;
  // Unevaluated; null when absent.
  platform::hcl::ExprPtr Type;
  platform::hcl::ExprPtr Default;
  platform::hcl::ExprPtr Validation;
  std::string Description;
  bool Sensitive = false;
  bool Nullable = false;
};

struct HCLModule {
  std::string Name;
  std::string Source;
  std::string Version;
  platform::hcl::BodyView Attrs;
};

struct HCLResourceLifecycle {
  bool CreateBeforeDestroy = false;
  bool PreventDestroy = false;
  std::vector<std::string> IgnoreChanges;
};

struct HCLConnection {
  std::string Type;
  std::string Host;
  std::string User;
  // Kept unevaluated: it usually reads a sensitive variable, and nothing
  // here evaluates or prints it.
  platform::hcl::ExprPtr Password;
  std::int64_t Port = 0;
};

struct HCLProvisioner {
  std::string Type;
  std::string When;
  std::string OnFailure;
  std::optional<HCLConnection> Connection;
  platform::hcl::BodyView Attrs;
};

struct HCLResource {
  std::string Type;
  std::string Name;
  std::string Provider;
  // Optional; names as written.
  std::vector<std::string> DependsOn;
  // Unevaluated; null when absent.
  platform::hcl::ExprPtr Count;
  platform::hcl::ExprPtr ForEach;
  std::optional<HCLResourceLifecycle> Lifecycle;
  std::vector<HCLProvisioner> Provisioner;
  std::optional<HCLConnection> Connection;
  platform::hcl::BodyView Attrs;
};

struct HCLCreateResource : HCLResource {};

struct HCLDiscoverValidation {
  std::optional<bool> Required;
  std::optional<std::string> ExpectedType;
  std::vector<std::string> Filters;
};

struct HCLDiscoverResource {
  std::string Type;
  std::string Name;
  std::optional<HCLDiscoverValidation> Validation;
  platform::hcl::BodyView Attrs;
};

struct HCLConfig {
  std::vector<HCLProvider> Providers;
  std::vector<HCLVariable> Variables;
  std::vector<HCLModule> Modules;
  std::vector<HCLResource> Resources;
  std::vector<HCLCreateResource> CreateResources;
  std::vector<HCLDiscoverResource> DiscoverResources;

  // Always an empty map.
  base::Result<base::Value::Map> ExtractQuodraRBACResources() const;
};

// The project files of `path`: every ".qd" file directly in it, in
// ascending byte order of names, for a directory; `path` itself otherwise.
// Errors: "failed to read directory PATH: ...", "no .qd files found in
// directory: PATH".
base::Result<std::vector<std::string>> ProjectFiles(const std::string& path);

// Parses and decodes the project file at `path`; for a directory, its
// project files (ProjectFiles), their blocks one after the other. Errors:
// "failed to parse HCL file <path>: <diagnostics>" (missing file, syntax
// errors; code kHCLFileNotParsed) and "failed to decode HCL configuration:
// <diagnostics>" (a block or attribute that does not fit the schema, a
// missing label or required attribute, a non-literal or mistyped value).
base::Result<HCLConfig> ParseHCLConfigFile(const std::string& path);

// The code of ParseHCLConfigFile's error for a file that does not read or
// parse: its text already says so, naming the file.
inline constexpr char kHCLFileNotParsed[] = "HCL_FILE_NOT_PARSED";

}  // namespace quodra::config
