/*
 * Prepares the current directory, which must already hold .qd files, as a workspace.
 * runInitCommand first checks for those files, then builds a provider manager rooted at the
 * current directory. It reads provider names from the provider blocks in the top-level .qd files,
 * falling back to postgres when none are found. It can then install the providers, and it can
 * validate each installed one by checking its binary and launching it to fetch a schema. Both
 * steps depend on the download flags. After that it logs the backend, creates the .quodra
 * directories and prints a summary. Every step runs in this order, and the first failure ends the
 * command with a wrapped error.
 */
#include "cli/commands/init.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "cli/shared/providers_command.h"
#include "providers/executor.h"
#include "providers/installer.h"
#include "providers/naming.h"

namespace quodra::cli::commands {

namespace fs = std::filesystem;
using base::Error;

namespace {

// Turns names into a list value for structured log fields.
base::Value NameList(const std::vector<std::string>& names) {
  return base::Value(base::Value::List(names.begin(), names.end()));
}

// Converts a size to the 64-bit integer that log values take.
base::Value Count(std::size_t n) { return base::Value(static_cast<std::int64_t>(n)); }

// The names of the entries of the working directory that are not
// directories (a symbolic link counts as what it is, not what it names) and
// end in ".qd", in byte order.
base::Result<std::vector<std::string>> ProjectFilesHere() {
  // A single error code is used for both opening and advancing the iterator, so the first failure
  // stops the loop.
  std::error_code ec;
  fs::directory_iterator it(".", ec);
  std::vector<std::string> files;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    // If an entry's type cannot be read, symlink_status reports it as no type rather than a
    // directory. Such an entry is still kept when its name ends in ".qd".
    if (it->symlink_status(typeErr).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".qd")) files.push_back(std::move(name));
  }
  // A failure partway through the scan discards the names gathered so far.
  if (ec) return Error::Format("open .: {}", ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// Only the top level of the current directory is checked; unlike `get`, subdirectories are never
// searched.
Error validateExistingProject() {
  auto files = ProjectFilesHere();
  if (!files.ok()) return Error::Wrap(files.error(), "failed to read current directory");
  if (files->empty()) {
    return Error::New(
        "no Quodra configuration files (.qd) found in current directory. Use 'quodra new' to create a new project");
  }
  return {};
}

// The set removes duplicates and sorts the names. For example, declarations of "aws", "postgres"
// and "aws" give ["aws", "postgres"]. If nothing is found, postgres is used, so a successful
// result is never empty.
base::Result<std::vector<std::string>> discoverRequiredProviders(log::RunLogger* logger) {
  auto files = ProjectFilesHere();
  if (!files.ok()) return Error::Wrap(files.error(), "failed to read directory");
  std::set<std::string> found;
  for (const auto& file : *files) {
    auto names = parseProvidersFromFile(file);
    if (!names.ok()) {
      if (logger) logger->Warn("Failed to parse providers from file", {{"file", file}, {"error", names.error()}});
      continue;
    }
    for (const auto& name : *names) {
      // A name becomes a registry request and a path element of the
      // installation: one the provider-name rule refuses is not used.
      if (Error err = providers::ValidateProviderName(name)) {
        // A rejected name is logged under the same message as a file parse failure.
        if (logger) logger->Warn("Failed to parse providers from file", {{"file", file}, {"error", err}});
        continue;
      }
      found.insert(name);
    }
  }
  std::vector<std::string> list(found.begin(), found.end());
  if (list.empty()) {
    if (logger) logger->Info("No providers discovered, defaulting to postgres");
    list = {"postgres"};
  }
  if (logger) logger->Info("Discovered required providers", {{"count", Count(list.size())}, {"providers", NameList(list)}});
  return list;
}

// Each name becomes a requirement whose source is "quodra/<name>" and whose version is the one
// given for the whole command. For example, "postgres" with "latest" becomes {postgres,
// quodra/postgres, latest]. All requirements go to one InitProviders call, which reports a single
// error.
Error initializeProviders(const base::Context& ctx, providers::ProviderManager& manager,
                          const std::vector<std::string>& names, log::RunLogger* logger, std::ostream& out,
                          const InitOptions& options) {
  if (logger) {
    logger->Info("Initializing provider management",
                 {{"version", options.ProviderVersion}, {"providers", NameList(names)}});
  }
  std::vector<providers::ProviderRequirement> requirements;
  for (const auto& name : names) {
    requirements.push_back({name, fmt::format("quodra/{}", name), options.ProviderVersion});
  }
  if (Error err = manager.InitProviders(ctx, requirements, out)) {
    return Error::Wrap(err, "failed to install providers");
  }
  if (logger) logger->Info("Providers installed successfully");
  return {};
}

Error testProviderConnectivity(const base::Context& ctx, const std::shared_ptr<providers::ProviderManager>& manager,
                               const std::string& name, log::RunLogger* logger) {
  auto executor = providers::NewProviderExecutor(manager);
  // The guard's destructor stops every provider on each return path, including errors, and ignores
  // the result. It is declared after the executor, so it runs while the executor still exists.
  struct StopAll {
    providers::ProviderExecutor& executor;
    ~StopAll() { (void)executor.StopAllProviders(); }
  } stop{*executor};
  auto client = executor->GetProviderWithSchema(ctx, name);
  if (!client.ok()) return Error::Wrap(client.error(), "failed to launch provider or get schema");
  // The launch only counts as a success when the provider returns a non-null schema.
  if (!client->Schema) return Error::New("provider returned nil schema");
  if (logger) logger->Info("Provider RPC test successful", {{"provider", name}, {"version", client->Version}});
  return {};
}

// Checks the names in order and stops at the first one that is missing, has no binary or fails its
// test. An empty installed table is reported as a separate error before any name is checked.
Error validateWorkspaceProviders(const std::shared_ptr<providers::ProviderManager>& manager,
                                 const std::vector<std::string>& names, log::RunLogger* logger) {
  if (logger) logger->Info("Validating installed provider plugins", {{"count", Count(names.size())}});
  const auto& installed = manager->ListInstalledProviders();
  if (logger) logger->Info("Found installed providers", {{"count", Count(installed.size())}});
  if (installed.empty()) return Error::New("no providers installed. Provider installation may have failed");
  for (const auto& name : names) {
    auto entry = installed.find(name);
    if (entry == installed.end()) {
      std::vector<std::string> available;
      // The list of available providers follows the iteration order of the installed table.
      for (const auto& [n, p] : installed) available.push_back(n);
      return Error::Format("provider '{}' not installed. Available providers: {}", name, base::Join(available, ", "));
    }
    const std::string path = entry->second.Path;
    const std::string version = entry->second.Version;
    if (logger) logger->Info("Testing provider binary", {{"provider", name}, {"path", path}});
    struct stat st;
    // The stat call only checks that the path exists. An empty path is treated as missing.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      return Error::Format("provider binary '{}' not found at path: {}", name, path);
    }
    if (logger) logger->Info("Testing provider connectivity via RPC", {{"provider", name}});
    // Each test gets a fresh background context.
    if (Error err = testProviderConnectivity(base::Context::Background(), manager, name, logger)) {
      if (logger) logger->Warn("Provider RPC connectivity test failed", {{"provider", name}, {"error", err}});
      return Error::Wrapf(err, "provider {} failed its connectivity test", name);
    }
    if (logger) logger->Info("Provider RPC connectivity test successful", {{"provider", name}});
    if (logger) logger->Info("Provider validation successful", {{"provider", name}, {"version", version}});
  }
  return {};
}

// Only writes log messages; no state file is created here. The path it logs is fixed.
void initializeWorkspaceState(const std::string& backend, log::RunLogger* logger) {
  if (!logger) return;
  if (backend.empty()) {
    logger->Info("No backend specified, skipping state initialization");
  } else {
    logger->Info("State backend initialized", {{"backend", backend}, {"path", "quodra.qdstate"}});
  }
}

// The parent directory is created before its providers subdirectory, with mode 0755. This runs
// only after installation and validation have passed.
Error createWorkspaceStructure(log::RunLogger* logger) {
  if (Error err = base::MakeDirs(".quodra", 0755)) return Error::Wrap(err, "failed to create .quodra directory");
  if (Error err = base::MakeDirs(".quodra/providers", 0755)) {
    return Error::Wrap(err, "failed to create .quodra/providers directory");
  }
  if (logger) logger->Info("Workspace directory structure created");
  return {};
}

void printWorkspaceInitSuccess(const std::vector<std::string>& names, log::RunLogger* logger, std::ostream& out,
                               const InitOptions& options) {
  if (logger) logger->Info("Workspace initialized successfully", {{"providers", NameList(names)}});
  fmt::print(out, "\n✅ Quodra workspace initialized successfully!\n");
  fmt::print(out, "   Providers: {}\n", base::Join(names, ", "));
  // The Backend line is printed only when a backend was given.
  if (!options.Backend.empty()) fmt::print(out, "   Backend: {}\n", options.Backend);
  fmt::print(out,
             "\n📁 Workspace Structure:\n"
             "   .quodra/           - Workspace directory\n"
             "   ├── providers/     - Downloaded provider binaries\n"
             "   └── .quodra.lock.json - Provider dependency lock file\n"
             "\n🚀 Workspace Ready!\n"
             "   Your Quodra workspace is now initialized and ready for use.\n"
             "\n📋 Next Steps:\n"
             "   1. quodra plan              # Preview infrastructure changes\n"
             "   2. quodra apply             # Deploy your infrastructure\n"
             "   3. quodra state             # Manage state operations\n"
             "\n💡 Provider Management:\n"
             "   - quodra init --upgrade     # Upgrade providers\n"
             "   - quodra init --reconfigure # Reconfigure backend\n"
             "   - quodra providers          # Manage providers\n\n");
  out.flush();
}

}  // namespace

// Works line by line rather than through a full parse. A trimmed line must start with "provider "
// and contain '{' somewhere, and the name is the text between its first two double quotes. For
// example, `provider "aws" {` gives "aws". A declaration whose brace sits on the next line, or a
// line with only one quote, is skipped. `provider "" {` gives an empty name.
base::Result<std::vector<std::string>> parseProvidersFromFile(const std::string& file) {
  auto content = base::ReadFile(file);
  if (!content.ok()) return Error::Wrapf(content.error(), "failed to read file {}", file);
  std::vector<std::string> names;
  for (const auto& raw : base::Split(*content, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("provider ") || line.find('{') == std::string_view::npos) continue;
    auto open = line.find('"');
    if (open == std::string_view::npos) continue;
    auto close = line.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    names.emplace_back(line.substr(open + 1, close - open - 1));
  }
  return names;
}

Error runInitCommand(log::RunLogger* logger, std::ostream& out, const InitOptions& options) {
  if (logger) logger->Info("Initializing Quodra workspace", {{"backend", options.Backend}});
  QUODRA_RETURN_IF_ERROR(validateExistingProject());
  if ((!options.VarFiles.empty() || !options.Vars.empty()) && logger) {
    logger->Info("Processing variables", {{"varFiles", Count(options.VarFiles.size())}, {"vars", Count(options.Vars.size())}});
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Error::Format("failed to get current directory: getwd: {}", ec.message());

  // Providers are installed only when downloading is on and not skipped. The skip flag also turns
  // off validation. Turning off only download-providers still validates the providers that are
  // already installed.
  const bool install = options.DownloadProviders && !options.SkipProviderDownload;
  providers::ProviderRegistry registry;
  if (install) {
    // The tool configuration is loaded, and any load error ends the command, only when providers
    // will be installed. Otherwise the registry keeps its default endpoint.
    QUODRA_ASSIGN_OR_RETURN(auto cfg, shared::LoadProvidersToolConfig());
    registry.BaseURL = cfg.GetRegistryEndpoint();
  }
  // The current directory found above is the manager's root.
  auto manager = providers::NewProviderManager(cwd.string(), registry);
  if (!manager.ok()) return Error::Wrap(manager.error(), "failed to create provider manager");

  auto names = discoverRequiredProviders(logger);
  if (!names.ok()) return Error::Wrap(names.error(), "failed to discover required providers");
  if (install) {
    if (Error err = initializeProviders(base::Context::Background(), **manager, *names, logger, out, options)) {
      return Error::Wrap(err, "failed to initialize providers");
    }
  }
  if (!options.SkipProviderDownload) {
    if (Error err = validateWorkspaceProviders(*manager, *names, logger)) {
      return Error::Wrap(err, "provider validation failed");
    }
  }
  initializeWorkspaceState(options.Backend, logger);
  if (Error err = createWorkspaceStructure(logger)) return Error::Wrap(err, "failed to create workspace structure");
  printWorkspaceInitSuccess(*names, logger, out, options);
  return {};
}

std::unique_ptr<platform::cli::Command> NewInitCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("init");
  cmd->Short = "Initialize a workspace for an existing Quodra project";
  cmd->Long =
      "Prepare an existing project directory for use: download the provider plug-ins\n"
      "its configuration declares, configure the state backend and set up the workspace.\n\n"
      "init requires existing configuration files (.qd files) in the current directory.\n"
      "To start a new project, use 'quodra new'.\n\n"
      "Examples:\n"
      "  quodra init\n"
      "  quodra init --upgrade\n"
      "  quodra init --reconfigure\n"
      "  quodra init --backend=s3\n"
      "  quodra init --skip-provider-download";
  cmd->Args = platform::cli::NoArgs();
  // The options live behind a shared pointer so the Run closure sees the values that flag parsing
  // writes later. Downloading is on by default, and the provider version defaults to "latest".
  auto opts = std::make_shared<InitOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&opts->Backend, "backend", "", "", "state backend (local, s3, azure, gcs, corvelstrand)");
  f.StringArrayVar(&opts->VarFiles, "var-file", "f", {}, "variable file(s) to load");
  f.StringArrayVar(&opts->Vars, "var", "", {}, "set variable value (format: key=value)");
  f.BoolVar(&opts->DownloadProviders, "download-providers", "", true, "download provider plugins during initialization");
  f.BoolVar(&opts->SkipProviderDownload, "skip-provider-download", "", false,
            "skip provider download (use existing providers only)");
  f.StringVar(&opts->ProviderVersion, "provider-version", "", "latest", "version of provider bundle to download");
  f.BoolVar(&opts->Upgrade, "upgrade", "", false, "upgrade providers to newer versions within version constraints");
  f.BoolVar(&opts->Reconfigure, "reconfigure", "", false, "reconfigure backend settings");
  f.BoolVar(&opts->GetUpgrade, "get-upgrade", "", false, "upgrade modules and providers");
  f.StringVar(&opts->Lockfile, "lockfile", "", ".quodra.lock.json", "path to dependency lock file");
  cmd->Run = [opts, logger](platform::cli::Command& c, const std::vector<std::string>&) -> Error {
    return runInitCommand(logger, c.OutOrStdout(), *opts);
  };
  return cmd;
}

}  // namespace quodra::cli::commands
