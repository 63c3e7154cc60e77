// The registry server's settings and their file forms (YAML or JSON under
// the same keys, in field order).
#pragma once

#include <string>

#include "base/result.h"

namespace quodra::registry {

// Defaults are the built-in configuration; a file or the flags replace them
// field by field.
struct RegistryConfig {
  int Port = 8090;
  std::string Host = "127.0.0.1";
  std::string StoragePath = "./registry-data";
  std::string TLSCertPath;
  std::string TLSKeyPath;
  bool AllowUploads = false;
  int MaxUploadSizeMB = 100;
  bool AuthEnabled = false;
  std::string AuthToken;
  bool MetricsEnabled = true;
};

// One "key: value" line per field, empty texts as "", ending in a newline.
std::string EncodeRegistryConfigYAML(const RegistryConfig& config);
// The same keys as a JSON object indented by two spaces, no trailing newline.
std::string EncodeRegistryConfigJSON(const RegistryConfig& config);

// Reads a configuration file, chosen by its extension (the text from the
// last "." after the last "/"): ".yaml"/".yml" or ".json". Keys the file
// leaves out keep the built-in defaults; unknown keys are ignored. Errors:
// "failed to read config file: %w", "failed to parse YAML config: %w",
// "failed to parse JSON config: %w", "unsupported config format: %s
// (supported: .yaml, .yml, .json)".
base::Result<RegistryConfig> LoadRegistryConfig(const std::string& path);

}  // namespace quodra::registry
