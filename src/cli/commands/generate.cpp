/*
 * Builds the `generate` group, whose five subcommands produce code files through a codegen
 * registry and write them under the output directory. Each factory allocates its options on the
 * heap, hands them to NewSubcommand, which captures them in the Run lambda, and then registers its
 * flags into the same object, so parsed values are what the run reads. Every run creates its own
 * registry and calls it with a background context. The logger passed to NewGenerateCommand is not
 * used. Writing stops at the first file that fails, leaving earlier files in place.
 */
#include "cli/commands/generate.h"

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "codegen/codegen.h"

namespace quodra::cli::commands {

using base::Error;
using platform::cli::Command;

namespace {

// The fields shared by every subcommand, bound to --language, --output and --package by
// AddCommonFlags.
struct CommonOptions {
  std::string language;
  std::string output;
  std::string package;
};

// Registers --language, --output and --package (required unless told).
void AddCommonFlags(Command& cmd, CommonOptions& o, bool packageRequired) {
  cmd.Flags().StringVar(&o.language, "language", "", "java", "target programming language");
  cmd.Flags().StringVar(&o.output, "output", "", "./generated", "output directory for generated files");
  // StringVar returns the flag, which is kept so that it can be marked required afterwards.
  auto& package = cmd.Flags().StringVar(&o.package, "package", "", "", "package or module name for generated code");
  if (packageRequired) package.MarkRequired();
}

// Writes each file under `output` and reports it.
Error WriteFiles(std::ostream& out, const std::vector<codegen::GeneratedFile>& files, const std::string& output) {
  for (const auto& file : files) {
    if (Error err = codegen::writeGeneratedFile(file, output)) {
      return Error::Wrapf(err, "failed to write file {}", file.Path);
    }
    fmt::print(out, "Generated: {}\n", file.Path);
  }
  return {};
}

struct ModelsOptions : CommonOptions {
  std::string schemaDir;
  std::string format;
  std::string provider;
};

Error runGenerateModels(std::ostream& out, const ModelsOptions& o) {
  fmt::print(out, "Generating data models from schemas...\n");
  fmt::print(out, "Language: {}\nOutput: {}\nPackage: {}\nSchema Dir: {}\nFormat: {}\nProvider: {}\n", o.language,
             o.output, o.package, o.schemaDir, o.format, o.provider);
  // The registry stops the plug-ins it started when it goes, on every way
  // out.
  auto registry = codegen::NewRPCCodeGenRegistry();
  // Schemas are loaded after the registry is created; an empty schema set ends the run
  // successfully without asking the registry for anything.
  auto schemas = codegen::loadSchemasFromDirectory(o.schemaDir, o.format);
  if (!schemas.ok()) return Error::Wrap(schemas.error(), "failed to load schemas");
  if (schemas->empty()) {
    fmt::print(out, "No {} schema files found in {}\n", o.format, o.schemaDir);
    return {};
  }
  auto files = registry->GenerateDataModels(base::Context::Background(), *schemas,
                                            {o.language, o.output, o.package, o.provider});
  if (!files.ok()) return Error::Wrap(files.error(), "failed to generate data models");
  // The output directory from the flags is passed both in the request and to the writer.
  if (Error err = WriteFiles(out, *files, o.output)) return err;
  fmt::print(out, "Successfully generated {} data model files\n", files->size());
  return {};
}

struct ProducerOptions : CommonOptions {
  std::string topic;
};

Error runGenerateProducers(std::ostream& out, const ProducerOptions& o) {
  fmt::print(out, "Generating producer for topic: {}\n", o.topic);
  auto registry = codegen::NewRPCCodeGenRegistry();
  // The producer request holds the single topic from --topic; the provider is fixed to "kafka"
  // whatever other flags say.
  auto files = registry->GenerateProducers(base::Context::Background(), {{o.topic}},
                                           {o.language, o.output, o.package, "kafka"});
  if (!files.ok()) return Error::Wrap(files.error(), "failed to generate producer");
  if (Error err = WriteFiles(out, *files, o.output)) return err;
  fmt::print(out, "Successfully generated producer for topic {}\n", o.topic);
  return {};
}

struct ConsumerOptions : CommonOptions {
  std::string group;
};

Error runGenerateConsumers(std::ostream& out, const ConsumerOptions& o) {
  fmt::print(out, "Generating consumer for consumer group: {}\n", o.group);
  auto registry = codegen::NewRPCCodeGenRegistry();
  // Only the group name comes from the flags; the topic list and the group's subscription are both
  // the fixed "sample-topic".
  auto files = registry->GenerateConsumers(base::Context::Background(), {{"sample-topic"}},
                                           {{o.group, {"sample-topic"}}}, {o.language, o.output, o.package, "kafka"});
  if (!files.ok()) return Error::Wrap(files.error(), "failed to generate consumer");
  if (Error err = WriteFiles(out, *files, o.output)) return err;
  fmt::print(out, "Successfully generated consumer for group {}\n", o.group);
  return {};
}

struct ConfigOptions : CommonOptions {
  std::string provider;
  std::string format;
};

Error runGenerateConfig(std::ostream& out, const ConfigOptions& o) {
  fmt::print(out, "Generating configuration for provider: {}\n", o.provider);
  auto registry = codegen::NewRPCCodeGenRegistry();
  // --provider is passed both as the provider argument and inside the request.
  auto file = registry->GenerateConfiguration(base::Context::Background(), o.provider, o.format,
                                              {o.language, o.output, o.package, o.provider});
  if (!file.ok()) return Error::Wrap(file.error(), "failed to generate configuration");
  // The single configuration file is wrapped in a vector so that it can reuse WriteFiles.
  if (Error err = WriteFiles(out, {*file}, o.output)) return err;
  fmt::print(out, "Successfully generated configuration for provider {}\n", o.provider);
  return {};
}

struct AppOptions : CommonOptions {
  std::string templateName;
  std::string name;
  std::vector<std::string> features;
};

Error runGenerateApp(std::ostream& out, const AppOptions& o) {
  fmt::print(out, "Generating application: {}\n", o.name);
  fmt::print(out, "Template: {}\n", o.templateName);
  // Example: the default features print as "Features: [data_models producers consumers
  // configuration]".
  fmt::print(out, "Features: [{}]\n", fmt::join(o.features, " "));
  codegen::ApplicationRequest request;
  request.Lang = o.language;
  request.OutputDir = o.output;
  request.Package = o.package;
  // As for producers and consumers, the provider is fixed to "kafka".
  request.ProviderName = "kafka";
  request.Features = o.features;
  request.Template = o.templateName;
  auto registry = codegen::NewRPCCodeGenRegistry();
  auto response = registry->GenerateApplication(base::Context::Background(), request);
  if (!response.ok()) return Error::Wrap(response.error(), "failed to generate application");
  if (Error err = WriteFiles(out, response->Files, o.output)) return err;
  fmt::print(out, "Successfully generated application {} with {} files\n", o.name, response->Files.size());
  return {};
}

// A subcommand whose action runs `run` with the flag values in `opts`.
template <typename Options>
std::unique_ptr<Command> NewSubcommand(std::string use, std::string shortHelp, std::string longHelp,
                                       std::shared_ptr<Options> opts,
                                       Error (*run)(std::ostream&, const Options&)) {
  auto cmd = std::make_unique<Command>(std::move(use));
  cmd->Short = std::move(shortHelp);
  cmd->Long = std::move(longHelp);
  // Positional arguments are ignored; output goes to the command's own stream.
  cmd->Run = [opts, run](Command& c, const std::vector<std::string>&) { return run(c.OutOrStdout(), *opts); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewGenerateModelsCommand() {
  auto o = std::make_shared<ModelsOptions>();
  auto cmd = NewSubcommand<ModelsOptions>(
      "models", "Generate data model classes from schema files",
      "Generate data model classes from the schema files of a directory (Avro, JSON\n"
      "Schema or Protocol Buffers) through the provider plug-in.\n\n"
      "Examples:\n"
      "  quodra generate models --package com.acme.models\n"
      "  quodra generate models --package acme --language python --format json --schema-dir ./schemas",
      o, runGenerateModels);
  // Flags are registered after the command exists, binding into the same object the Run lambda
  // holds.
  AddCommonFlags(*cmd, *o, true);
  cmd->Flags().StringVar(&o->schemaDir, "schema-dir", "", "./schemas", "directory containing schema files");
  cmd->Flags().StringVar(&o->format, "format", "", "avro", "schema format (avro, json, protobuf)");
  cmd->Flags().StringVar(&o->provider, "provider", "", "kafka", "provider to generate code for");
  return cmd;
}

std::unique_ptr<Command> NewGenerateProducersCommand() {
  auto o = std::make_shared<ProducerOptions>();
  auto cmd = NewSubcommand<ProducerOptions>(
      "producers", "Generate a producer for a topic",
      "Generate producer code that publishes to a topic.\n\n"
      "Examples:\n"
      "  quodra generate producers --package com.acme.events --topic orders",
      o, runGenerateProducers);
  AddCommonFlags(*cmd, *o, true);
  // --topic has an empty default and is marked required, so the run always gets a topic from the
  // command line.
  cmd->Flags().StringVar(&o->topic, "topic", "", "", "topic to generate a producer for").MarkRequired();
  return cmd;
}

std::unique_ptr<Command> NewGenerateConsumersCommand() {
  auto o = std::make_shared<ConsumerOptions>();
  auto cmd = NewSubcommand<ConsumerOptions>(
      "consumers", "Generate a consumer for a consumer group",
      "Generate consumer code for a consumer group.\n\n"
      "Examples:\n"
      "  quodra generate consumers --package com.acme.events --consumer-group billing",
      o, runGenerateConsumers);
  AddCommonFlags(*cmd, *o, true);
  // The consumer group has an empty default and is marked required.
  cmd->Flags()
      .StringVar(&o->group, "consumer-group", "", "", "consumer group to generate a consumer for")
      .MarkRequired();
  return cmd;
}

std::unique_ptr<Command> NewGenerateConfigCommand() {
  auto o = std::make_shared<ConfigOptions>();
  auto cmd = NewSubcommand<ConfigOptions>(
      "config", "Generate a configuration file for a provider",
      "Generate a client configuration file for a provider.\n\n"
      "Examples:\n"
      "  quodra generate config\n"
      "  quodra generate config --provider kafka --format yaml",
      o, runGenerateConfig);
  AddCommonFlags(*cmd, *o, false);
  cmd->Flags().StringVar(&o->provider, "provider", "", "kafka", "provider to generate configuration for");
  cmd->Flags().StringVar(&o->format, "format", "", "properties", "configuration format (properties, yaml, json)");
  return cmd;
}

std::unique_ptr<Command> NewGenerateAppCommand() {
  auto o = std::make_shared<AppOptions>();
  auto cmd = NewSubcommand<AppOptions>(
      "app", "Generate an application from a template",
      "Generate an application skeleton from a template.\n\n"
      "Examples:\n"
      "  quodra generate app --package com.acme.app --name orders\n"
      "  quodra generate app --package acme --name orders --template kafka-streams --features producers,consumers",
      o, runGenerateApp);
  AddCommonFlags(*cmd, *o, true);
  cmd->Flags().StringVar(&o->templateName, "template", "", "kafka-streams", "application template");
  cmd->Flags().StringVar(&o->name, "name", "", "", "application name").MarkRequired();
  // When --features is not given, the default list asks for all four features.
  cmd->Flags().StringSliceVar(&o->features, "features", "",
                              {"data_models", "producers", "consumers", "configuration"}, "features to include");
  return cmd;
}

// The group gets no Run of its own; it only carries help text and the five subcommands, in the
// order they appear in help.
std::unique_ptr<Command> NewGenerateCommand(log::RunLogger*) {
  auto cmd = std::make_unique<Command>("generate");
  cmd->Short = "Generate type-safe code from managed schemas and configuration";
  cmd->Long =
      "Generate type-safe application code from the schemas and configuration that\n"
      "Quodra manages: data models, producers, consumers, provider configuration\n"
      "and application skeletons, produced through the provider plug-ins.";
  cmd->AddCommand(NewGenerateModelsCommand());
  cmd->AddCommand(NewGenerateProducersCommand());
  cmd->AddCommand(NewGenerateConsumersCommand());
  cmd->AddCommand(NewGenerateConfigCommand());
  cmd->AddCommand(NewGenerateAppCommand());
  return cmd;
}

}  // namespace quodra::cli::commands
