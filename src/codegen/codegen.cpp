/*
 * Gives code generation its helpers: language and schema-format extensions, a recursive
 * schema-file loader and a writer that puts a generated file below an output directory.
 * RPCCodeGenRegistry owns a plug-in manager that it shares with its RPC client. Each Generate
 * method first calls connect for the named provider and then builds its GeneratedFile records
 * locally through NewFile. The plug-ins started this way keep running until Close or the
 * destructor stops them all.
 */
#include "codegen/codegen.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"

namespace quodra::codegen {

namespace fs = std::filesystem;
using base::Error;

namespace {

// Builds one GeneratedFile from the caller's fields and stamps it with the current time, so two
// files from one call may carry slightly different GeneratedAt values.
GeneratedFile NewFile(std::string path, std::string content, const Language& language, GeneratedFileType type,
                      base::Value::Map metadata) {
  GeneratedFile f;
  f.Path = std::move(path);
  f.Content = std::move(content);
  f.Lang = language;
  f.Type = std::move(type);
  f.Metadata = std::move(metadata);
  // Every file made here is marked for overwriting; Executable stays false and Template stays
  // empty.
  f.Overwrite = true;
  f.GeneratedAt = base::Time::Now();
  return f;
}

// Visits `path` and, for a directory (never through a symbolic link), its
// entries in byte order of their names.
Error WalkSchemas(const fs::path& path, const std::string& ext, const SchemaFormat& format,
                  std::vector<Schema>& out) {
  std::error_code ec;
  // Uses symlink_status, so a link to a directory is not a directory here and its target is not
  // descended.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return Error::Format("lstat {}: {}", path.string(), ec.message());
  if (fs::is_directory(st)) {
    std::vector<fs::path> entries;
    fs::directory_iterator it(path, ec);
    if (ec) return Error::Format("open {}: {}", path.string(), ec.message());
    // Entries are collected first and sorted afterwards, so the visit order does not depend on the
    // unspecified order of directory_iterator.
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return Error::Format("readdir {}: {}", path.string(), ec.message());
    // The comparison is plain std::string ordering by bytes: "B.avsc" (0x42) sorts before "a.avsc"
    // (0x61).
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& e : entries) {
      // The first error stops the whole walk; schemas already appended to `out` stay there.
      if (Error err = WalkSchemas(e, ext, format, out)) return err;
    }
    return {};
  }
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The match is exact and case-sensitive, from the last dot on. With ext ".avsc", "user.avsc"
  // matches and "user.AVSC" and "user.avsc.bak" are skipped.
  if (dot == std::string::npos || name.substr(dot) != ext) return {};
  auto content = base::ReadFile(path.string());
  if (!content.ok()) return Error::Wrapf(content.error(), "failed to read schema file {}", path.string());
  Schema s;
  // Only the part after the last dot is dropped, so "a.b.avsc" gets the name "a.b" and ".avsc"
  // gets an empty name.
  s.Name = name.substr(0, dot);
  s.Format = format;
  s.Content = std::move(*content);
  s.File = path.string();
  out.push_back(std::move(s));
  return {};
}

}  // namespace

// Looks the language up as given. Both "csharp" and "c#" map to "cs", and any other text,
// including an empty language, gives "txt".
std::string FileExtension(const Language& language) {
  static const std::map<std::string, std::string, std::less<>> kExtensions = {
      {"java", "java"}, {"python", "py"},     {"go", "go"},         {"csharp", "cs"},
      {"c#", "cs"},     {"javascript", "js"}, {"typescript", "ts"},
  };
  auto it = kExtensions.find(language);
  return it == kExtensions.end() ? "txt" : it->second;
}

// The result keeps its leading dot so that WalkSchemas can compare it directly with the name's
// suffix.
base::Result<std::string> SchemaExtension(const SchemaFormat& format) {
  if (format == "avro") return std::string(".avsc");
  if (format == "json") return std::string(".json");
  if (format == "protobuf") return std::string(".proto");
  return Error::Format("unsupported schema format: {}", format);
}

// manager_ is declared before rpcClient_, so it is built first and can be handed to
// rpc::NewClient; reordering the members would pass an empty pointer.
RPCCodeGenRegistry::RPCCodeGenRegistry()
    : manager_(std::make_shared<rpc::PluginManager>()),
      rpcClient_(rpc::NewClient(manager_)),
      logger_(log::ForComponent("rpc-codegen-registry")) {}

// The error from stopping the plug-ins cannot be returned from a destructor and is dropped.
RPCCodeGenRegistry::~RPCCodeGenRegistry() { (void)Close(); }

std::unique_ptr<RPCCodeGenRegistry> NewRPCCodeGenRegistry() { return std::make_unique<RPCCodeGenRegistry>(); }

Error RPCCodeGenRegistry::Close() { return manager_->StopAllProviders(); }

// The outcome of provider discovery is ignored, so only a failed Connect makes this fail. The
// connection result is only checked for failure and is not kept.
Error RPCCodeGenRegistry::connect(const std::string& provider) {
  (void)rpcClient_.DiscoverProviders();
  auto conn = rpcClient_.Connect(provider);
  if (!conn.ok()) return Error::Wrapf(conn.error(), "failed to connect to provider {}", provider);
  return {};
}

// Makes one file named after the package, whatever the schema count. For example, Package "orders"
// with Lang "python" gives "models/orders.py". The header states the number of schemas, and
// schema_count is stored as int64.
base::Result<std::vector<GeneratedFile>> RPCCodeGenRegistry::GenerateDataModels(const base::Context&,
                                                                                const std::vector<Schema>& schemas,
                                                                                const CodeGenOptions& options) {
  logger_->Info("Generating data models via RPC plugins", "provider", options.ProviderName, "language", options.Lang);
  if (Error err = connect(options.ProviderName)) return err;
  return std::vector<GeneratedFile>{NewFile(
      fmt::format("models/{}.{}", options.Package, FileExtension(options.Lang)),
      fmt::format("// Generated models for {}\n// {} schemas processed\n", options.ProviderName, schemas.size()),
      options.Lang, "model",
      {{"provider", options.ProviderName}, {"schema_count", static_cast<int64_t>(schemas.size())}})};
}

base::Result<std::vector<GeneratedFile>> RPCCodeGenRegistry::GenerateProducers(const base::Context&,
                                                                               const std::vector<TopicSpec>& topics,
                                                                               const CodeGenOptions& options) {
  logger_->Info("Generating producers via RPC plugins", "provider", options.ProviderName, "language", options.Lang);
  if (Error err = connect(options.ProviderName)) return err;
  // The single producer file is named after the first topic only. Topics "orders" and "payments"
  // with Lang "go" give "producers/orders_producer.go", and an empty list gives
  // "default_producer".
  const std::string first = topics.empty() ? "default" : topics.front().Name;
  return std::vector<GeneratedFile>{NewFile(
      fmt::format("producers/{}_producer.{}", first, FileExtension(options.Lang)),
      fmt::format("// Generated producer for {} topics\n// Provider: {}\n", topics.size(), options.ProviderName),
      options.Lang, "producer",
      {{"provider", options.ProviderName}, {"topic_count", static_cast<int64_t>(topics.size())}})};
}

base::Result<std::vector<GeneratedFile>> RPCCodeGenRegistry::GenerateConsumers(
    const base::Context&, const std::vector<TopicSpec>& topics, const std::vector<ConsumerGroupSpec>& groups,
    const CodeGenOptions& options) {
  logger_->Info("Generating consumers via RPC plugins", "provider", options.ProviderName, "language", options.Lang);
  if (Error err = connect(options.ProviderName)) return err;
  // The consumer file is named after the first consumer group, not a topic. No groups gives
  // "consumers/default_consumer.EXT".
  const std::string first = groups.empty() ? "default" : groups.front().Name;
  return std::vector<GeneratedFile>{
      NewFile(fmt::format("consumers/{}_consumer.{}", first, FileExtension(options.Lang)),
              fmt::format("// Generated consumer for {} groups and {} topics\n// Provider: {}\n", groups.size(),
                          topics.size(), options.ProviderName),
              options.Lang, "consumer",
              {{"provider", options.ProviderName},
               {"group_count", static_cast<int64_t>(groups.size())},
               {"topic_count", static_cast<int64_t>(topics.size())}})};
}

base::Result<GeneratedFile> RPCCodeGenRegistry::GenerateConfiguration(const base::Context&,
                                                                      const std::string& provider,
                                                                      const ConfigFormat& format,
                                                                      const CodeGenOptions& options) {
  logger_->Info("Generating configuration via RPC plugins", "provider", provider, "format", format);
  if (Error err = connect(provider)) return err;
  // The format is used verbatim as the extension, not passed through FileExtension. For example,
  // provider "kafka" with format "yaml" gives "config/kafka.yaml".
  return NewFile(fmt::format("config/{}.{}", provider, format),
                 fmt::format("# Generated configuration for {} provider\n# Format: {}\n", provider, format),
                 options.Lang, "config", {{"provider", provider}, {"format", format}});
}

base::Result<CodeGenResponse> RPCCodeGenRegistry::GenerateApplication(const base::Context&,
                                                                      const ApplicationRequest& request) {
  logger_->Info("Generating application via RPC plugins", "provider", request.ProviderName);
  if (Error err = connect(request.ProviderName)) return err;
  CodeGenResponse response;
  // Lang and ProviderName come from the CodeGenOptions base of the request. Template "web" with
  // Lang "java" gives "app/web_app.java".
  response.Files.push_back(
      NewFile(fmt::format("app/{}_app.{}", request.Template, FileExtension(request.Lang)),
              fmt::format("// Generated application: {}\n// Template: {}\n// Provider: {}\n", request.Template,
                          request.Template, request.ProviderName),
              request.Lang, "application", {{"template", request.Template}, {"provider", request.ProviderName}}));
  // The counts describe the one file pushed above. LinesOfCode and Duration stay zero.
  response.Summary.TotalFiles = 1;
  response.Summary.FilesByType["application"] = 1;
  response.Summary.FilesByLanguage[request.Lang] = 1;
  response.Summary.Template = request.Template;
  response.Summary.Features = request.Features;
  response.GeneratedAt = base::Time::Now();
  return response;
}

// `dir` may also name a single file; if its extension matches, the result holds just that schema.
base::Result<std::vector<Schema>> loadSchemasFromDirectory(const std::string& dir, const SchemaFormat& format) {
  auto ext = SchemaExtension(format);
  // The format is checked before the disk is touched, so an unknown format fails even when `dir`
  // does not exist.
  if (!ext.ok()) return ext.error();
  std::vector<Schema> schemas;
  if (Error err = WalkSchemas(dir, *ext, format, schemas)) return err;
  return schemas;
}

Error writeGeneratedFile(const GeneratedFile& file, const std::string& outputDir) {
  // For example, outputDir "out" with file.Path "models/orders.py" creates "out/models" first and
  // then writes "out/models/orders.py". Only Path and Content of `file` are read.
  const std::string path = base::JoinPath(outputDir, file.Path);
  const std::string dir = fs::path(path).parent_path().string();
  if (Error err = base::MakeDirs(dir, 0755)) return Error::Wrapf(err, "failed to create directory {}", dir);
  // The parent directory has to exist before the atomic write into it can succeed.
  if (Error err = base::WriteFileAtomic(path, file.Content, 0644)) {
    return Error::Wrapf(err, "failed to write file {}", path);
  }
  return {};
}

}  // namespace quodra::codegen
