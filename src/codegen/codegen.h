// Code generation for applications that use the managed infrastructure:
// the records of a generation and the registry that reaches the provider
// plug-in named by a request. Each generation finds the provider
// executables, connects to the named provider (starting its plug-in) and
// produces one file holding a short comment header.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "log/logger.h"
#include "rpc/plugin_manager.h"

namespace quodra::codegen {

using Language = std::string;           // "java", "python", "go", "csharp", "c#", ...; any text
using GeneratedFileType = std::string;  // "model", "producer", "consumer", "config", "application"
using SchemaFormat = std::string;       // "avro", "json", "protobuf"
using ConfigFormat = std::string;       // properties, yaml, json, ...

struct Schema {
  std::string Name;
  SchemaFormat Format;
  std::string Content;
  std::string File;
  std::string Version;
  std::string Description;
  std::vector<std::string> Tags;
  base::Value::Map Metadata;
  std::vector<std::string> Dependencies;
};

struct GeneratedFile {
  std::string Path;  // relative to the output directory
  std::string Content;
  Language Lang;
  GeneratedFileType Type;
  base::Value::Map Metadata;
  bool Overwrite = false;
  bool Executable = false;
  std::string Template;
  base::Time GeneratedAt;
};

struct GenerationSummary {
  int64_t TotalFiles = 0;
  std::map<GeneratedFileType, int64_t> FilesByType;
  std::map<Language, int64_t> FilesByLanguage;
  int64_t LinesOfCode = 0;
  std::chrono::nanoseconds Duration{0};
  std::string Template;
  std::vector<std::string> Features;
};

struct CodeGenResponse {
  std::vector<GeneratedFile> Files;
  GenerationSummary Summary;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
  base::Value::Map Metadata;
  base::Time GeneratedAt;
};

struct CodeGenOptions {
  Language Lang;
  std::string OutputDir;
  std::string Package;
  std::string ProviderName;
};

struct TopicSpec {
  std::string Name;
};

struct ConsumerGroupSpec {
  std::string Name;
  std::vector<std::string> Topics;
};

struct ApplicationRequest : CodeGenOptions {
  std::vector<std::string> Features;
  std::string Template;
};

// The file-name extension for `language` ("java", "py", "go", "cs", "js",
// "ts"; "txt" for anything else, letter case included).
std::string FileExtension(const Language& language);

// ".avsc", ".json" or ".proto"; error "unsupported schema format: FORMAT".
base::Result<std::string> SchemaExtension(const SchemaFormat& format);

// Generations through provider plug-ins. Every operation discovers the
// provider executables and connects to the request's provider ("failed to
// connect to provider NAME: ..."); the provider is not called further.
// The plug-ins started stay up until Close.
class RPCCodeGenRegistry {
 public:
  RPCCodeGenRegistry();
  ~RPCCodeGenRegistry();
  RPCCodeGenRegistry(const RPCCodeGenRegistry&) = delete;
  RPCCodeGenRegistry& operator=(const RPCCodeGenRegistry&) = delete;

  base::Result<std::vector<GeneratedFile>> GenerateDataModels(const base::Context& ctx,
                                                              const std::vector<Schema>& schemas,
                                                              const CodeGenOptions& options);
  base::Result<std::vector<GeneratedFile>> GenerateProducers(const base::Context& ctx,
                                                             const std::vector<TopicSpec>& topics,
                                                             const CodeGenOptions& options);
  base::Result<std::vector<GeneratedFile>> GenerateConsumers(const base::Context& ctx,
                                                             const std::vector<TopicSpec>& topics,
                                                             const std::vector<ConsumerGroupSpec>& groups,
                                                             const CodeGenOptions& options);
  base::Result<GeneratedFile> GenerateConfiguration(const base::Context& ctx, const std::string& provider,
                                                    const ConfigFormat& format, const CodeGenOptions& options);
  base::Result<CodeGenResponse> GenerateApplication(const base::Context& ctx, const ApplicationRequest& request);

  // Stops every plug-in the registry started.
  base::Error Close();

 private:
  base::Error connect(const std::string& provider);

  std::shared_ptr<rpc::PluginManager> manager_;
  rpc::Client rpcClient_;
  std::shared_ptr<log::Logger> logger_;
};

std::unique_ptr<RPCCodeGenRegistry> NewRPCCodeGenRegistry();

// The schema files of `format` below `dir`, in lexical walk order: regular
// entries whose extension (from the last "." of the name) equals the
// format's exactly. Errors: "unsupported schema format: ...", the walk's
// error unchanged, "failed to read schema file PATH: ...".
base::Result<std::vector<Schema>> loadSchemasFromDirectory(const std::string& dir, const SchemaFormat& format);

// Writes `file` under `outputDir`, creating its directories (mode 0755)
// and replacing any earlier file (mode 0644). Errors: "failed to create
// directory DIR: ...", "failed to write file PATH: ...".
base::Error writeGeneratedFile(const GeneratedFile& file, const std::string& outputDir);

}  // namespace quodra::codegen
