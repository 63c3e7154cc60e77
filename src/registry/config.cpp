/*
 * Reads and writes the registry server's settings as YAML or JSON. One key-to-field list in Apply
 * drives all three functions, so the encoders write the same keys, in the same order, that
 * LoadRegistryConfig reads. Keys absent from a file leave the default-constructed RegistryConfig
 * values in place.
 */
#include "registry/config.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/json.h"

namespace quodra::registry {

namespace {

// Applies each key present in `node` (a YAML map or a JSON object) to `c`.
template <class Get>
void Apply(RegistryConfig& c, Get get) {
  get("port", c.Port);
  get("host", c.Host);
  get("storage_path", c.StoragePath);
  get("tls_cert_path", c.TLSCertPath);
  get("tls_key_path", c.TLSKeyPath);
  get("allow_uploads", c.AllowUploads);
  get("max_upload_size_mb", c.MaxUploadSizeMB);
  get("auth_enabled", c.AuthEnabled);
  get("auth_token", c.AuthToken);
  get("metrics_enabled", c.MetricsEnabled);
}

}  // namespace

std::string EncodeRegistryConfigYAML(const RegistryConfig& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  // const_cast only satisfies Apply's signature; this lambda takes each value by const reference
  // and never writes it.
  Apply(const_cast<RegistryConfig&>(c), [&](const char* key, const auto& value) {
    out << YAML::Key << key << YAML::Value;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      // An empty string is written as "" because a bare empty value reads back as YAML null, which
      // the loader skips, keeping the default instead of the empty text.
      if (value.empty()) {
        out << YAML::DoubleQuoted << "";
      } else {
        out << value;
      }
    } else {
      out << value;
    }
  });
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string EncodeRegistryConfigJSON(const RegistryConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Apply(const_cast<RegistryConfig&>(c), [&](const char* key, const auto& value) { j[key] = value; });
  return base::WriteJSON(j, 2);
}

base::Result<RegistryConfig> LoadRegistryConfig(const std::string& path) {
  auto text = base::ReadFile(path, std::size_t{1} << 20);
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read config file");
  std::string ext;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The extension is taken only after the last slash, so "conf.d/registry" has none; the
  // comparison is case-sensitive, so ".YAML" is refused.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot);

  RegistryConfig config;
  if (ext == ".yaml" || ext == ".yml") {
    try {
      YAML::Node root = YAML::Load(*text);
      // An empty YAML document loads as null and yields the defaults.
      if (root.IsMap()) {
        Apply(config, [&](const char* key, auto& field) {
          // A value that cannot convert to the field's type throws a YAML exception, caught below
          // and reported as a parse failure.
          if (root[key] && !root[key].IsNull()) field = root[key].template as<std::decay_t<decltype(field)>>();
        });
      } else if (!root.IsNull()) {
        return base::Error::New("failed to parse YAML config: the document is not a map");
      }
    } catch (const YAML::Exception& e) {
      return base::Error::Format("failed to parse YAML config: {}", e.what());
    }
    return config;
  }
  if (ext == ".json") {
    try {
      auto root = nlohmann::json::parse(*text);
      if (!root.is_object()) return base::Error::New("failed to parse JSON config: the document is not an object");
      Apply(config, [&](const char* key, auto& field) {
        // A type mismatch throws from get_to and is caught below, as is malformed JSON from parse.
        if (root.contains(key) && !root[key].is_null()) root[key].get_to(field);
      });
    } catch (const nlohmann::json::exception& e) {
      return base::Error::Format("failed to parse JSON config: {}", e.what());
    }
    return config;
  }
  // For a path with no extension, `ext` is empty in this message.
  return base::Error::Format("unsupported config format: {} (supported: .yaml, .yml, .json)", ext);
}

}  // namespace quodra::registry
