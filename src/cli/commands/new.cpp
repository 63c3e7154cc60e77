/*
 * Registers and runs the command that creates a project directory from one of the built-in
 * templates. The parsed flags live in a shared NewOptions that the Run callback reads. That
 * callback either lists the templates, runs the wizard, or calls runNewCommand directly. The
 * wizard reads its answers line by line through ReadAnswer and SplitTrimmed, then hands them to
 * runNewCommand. runNewCommand works in a fixed order: directory check, template check, directory
 * creation, file generation, then the success text.
 */
#include "cli/commands/new.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/file.h"
#include "base/strings.h"
#include "cli/templates/templates.h"

namespace quodra::cli::commands {

namespace fs = std::filesystem;
using base::Error;

namespace {

// Flag storage bound by NewNewCommand. Each field receives the value of the flag with the matching
// name when the command line is parsed.
struct NewOptions {
  std::string templateName;
  std::vector<std::string> providers;
  std::vector<std::string> environments;
  bool force = false;
  bool interactive = false;
  bool listTemplates = false;
};

// Nothing for an absent path or an empty directory.
Error checkProjectDirectory(const std::string& path) {
  // The error_code overloads are used so that a missing or unreadable path is reported as an Error
  // instead of being thrown.
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A missing path reports an error code, but its status type is not_found, so it counts as free
  // to create. Any other stat failure is returned.
  if (ec && st.type() == fs::file_type::not_found) return {};
  if (ec) return Error::Format("failed to check project directory: stat {}: {}", path, ec.message());
  // A path that exists but is not a directory, such as a regular file, fails to open here and gets
  // the "failed to read" error.
  fs::directory_iterator it(path, ec);
  if (ec) return Error::Format("failed to read project directory '{}': open {}: {}", path, path, ec.message());
  // A default-constructed directory_iterator is the end marker, so an empty directory compares
  // equal to it and passes.
  if (it != fs::directory_iterator()) {
    return Error::Format("directory '{}' already exists and is not empty (use --force to overwrite)", path);
  }
  return {};
}

// Prints every template in TemplateOrder with its description and the files it creates, followed
// by usage examples.
void listAvailableProjectTemplates(std::ostream& out) {
  // Keyed by template name. The at() calls in the loop throw std::out_of_range for any name in
  // TemplateOrder that has no entry here or in GetAvailableTemplates.
  static const std::map<std::string, std::string> creates = {
      {"minimal", "   Creates: main.qd, .qdvars, .gitignore"},
      {"standard", "   Creates: providers.qd, variables.qd, main.qd, outputs.qd, files/"},
      {"data-platform", "   Creates: Multi-file structure + data/ governance layer + file discovery"},
      {"enterprise", "   Creates: Full enterprise structure + modules/ + environments/"},
  };
  const auto all = templates::GetAvailableTemplates();
  fmt::print(out, "📋 Available Quodra Project Templates\n{}\n\n", std::string(36, '='));
  for (const std::string& name : templates::TemplateOrder()) {
    fmt::print(out, "🏗️  {}\n", name);
    fmt::print(out, "   {}\n", all.at(name).Description);
    fmt::print(out, "{}\n\n", creates.at(name));
  }
  fmt::print(out,
             "Usage Examples:\n"
             "  quodra new my-project --template=standard\n"
             "  quodra new my-project --interactive\n"
             "  quodra new data-platform-project --template=data-platform --providers=postgres,kafka,dagster\n\n");
}

// Prints the summary after generation succeeds. The structure block is printed only for the four
// known template names; any other name gets just the header and the next steps.
void printProjectCreationSuccess(log::RunLogger* logger, std::ostream& out, const std::string& name,
                                 const std::string& templateName, const std::vector<std::string>& providers,
                                 const std::vector<std::string>& environments) {
  if (logger) logger->Info("Project created successfully", {{"name", name}, {"template", templateName}});
  fmt::print(out, "\n✅ Quodra project created successfully!\n");
  fmt::print(out, "   Project: {}\n", name);
  fmt::print(out, "   Template: {}\n", templateName);
  fmt::print(out, "   Providers: {}\n", base::Join(providers, ", "));
  fmt::print(out, "\n📁 Project Structure:\n");
  if (templateName == "minimal") {
    fmt::print(out,
               "   main.qd    - All configuration in one file\n"
               "   .qdvars    - Variable values (git-ignored)\n"
               "   .gitignore - Git ignore patterns\n");
  } else if (templateName == "standard") {
    fmt::print(out,
               "   providers.qd - Provider configurations\n"
               "   variables.qd - Variable declarations\n"
               "   main.qd      - Resource definitions\n"
               "   outputs.qd   - Output definitions\n"
               "   files/       - External files directory\n");
  } else if (templateName == "data-platform") {
    fmt::print(out,
               "   providers.qd    - Provider configurations\n"
               "   main.qd         - Main resources\n"
               "   data/           - Data governance layer\n"
               "   ├── objects.qd  - Universal data objects\n"
               "   └── policies.qd - Governance policies\n"
               "   files/          - External files\n");
  } else if (templateName == "enterprise") {
    fmt::print(out,
               "   providers.qd       - Provider configurations\n"
               "   main.qd           - Main resources\n"
               "   data/             - Complete governance layer\n"
               "   modules/common/   - Reusable modules\n"
               "   environments/     - Environment-specific configs\n");
    // Each enterprise environment is shown as its own subdirectory line, for example dev, staging
    // and prod give three lines.
    for (const std::string& env : environments) fmt::print(out, "   ├── {}/\n", env);
    fmt::print(out, "   README.md         - Project documentation\n");
  }
  fmt::print(out,
             "\n🚀 Next Steps:\n"
             "   1. cd {}\n"
             "   2. quodra init              # Download providers and initialize workspace\n"
             "   3. quodra plan              # Preview infrastructure changes\n"
             "   4. quodra apply             # Deploy your infrastructure\n\n",
             name);
}

// One answer: the text up to a newline, trimmed. Input that ends before a
// newline is a failure, as is a stream error.
base::Result<std::string> ReadAnswer(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // std::getline sets eofbit when input ends without a newline, even if characters were read. So a
  // final "abc" with no newline is refused here rather than returned.
  if (in.eof()) return Error::New("unexpected end of input");
  if (in.fail()) return Error::New("failed to read standard input");
  return std::string(base::TrimSpace(line));
}

// Splits a comma-separated answer and trims each piece. For example, " postgres , kafka" yields
// "postgres" and "kafka".
std::vector<std::string> SplitTrimmed(const std::string& answer) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(answer, ",")) out.emplace_back(base::TrimSpace(piece));
  return out;
}

}  // namespace

Error runNewCommand(log::RunLogger* logger, std::ostream& out, const std::string& name,
                    const std::string& templateName, const std::vector<std::string>& providers,
                    const std::vector<std::string>& environments, bool force) {
  if (logger) {
    // The providers are copied into a Value list so the log entry records them as an array, not as
    // one joined string.
    base::Value::List names(providers.begin(), providers.end());
    logger->Info("Creating new Quodra project",
                 {{"name", name}, {"template", templateName}, {"providers", base::Value(std::move(names))}});
  }
  // With force the directory check is skipped entirely, so the existing contents are left to
  // MakeDirs and the template generator.
  if (!force) {
    if (Error err = checkProjectDirectory(name)) return err;
  }
  // An unknown template fails before anything is created.
  if (templates::GetAvailableTemplates().count(templateName) == 0) {
    return Error::Wrap(Error::Format("template '{}' not found", templateName),
                       "failed to create project from template");
  }
  // Creates the directory with mode 0755, including any missing parent directories the name
  // contains.
  if (Error err = base::MakeDirs(name, 0755)) {
    return Error::Wrapf(err, "failed to create project directory '{}'", name);
  }
  if (logger) logger->Info("Generating project files from template", {{"template", templateName}});
  // Providers and environments reach the generator as one aggregate. A failure here leaves the
  // directory and any files already written in place.
  if (Error err = templates::GenerateProject(name, templateName, {providers, environments})) {
    return Error::Wrap(err, "failed to create project from template");
  }
  printProjectCreationSuccess(logger, out, name, templateName, providers, environments);
  return {};
}

Error runInteractiveProjectCreation(log::RunLogger* logger, std::istream& in, std::ostream& out) {
  fmt::print(out, "🚀 Quodra Interactive Project Creation\n{}\n\n", std::string(38, '='));

  fmt::print(out, "Project name: ");
  // The prompt has no newline, so it is flushed to make it visible before the blocking read.
  out.flush();
  auto name = ReadAnswer(in);
  if (!name.ok()) return Error::Wrap(name.error(), "failed to read project name");
  // The answer is already trimmed, so a name made only of spaces is rejected too.
  if (name->empty()) return Error::New("project name cannot be empty");

  const auto all = templates::GetAvailableTemplates();
  const auto& order = templates::TemplateOrder();
  fmt::print(out, "\nAvailable templates:\n");
  // The list is numbered from 1 in TemplateOrder's order, which is the same order the selected
  // number indexes.
  for (size_t i = 0; i < order.size(); ++i) {
    fmt::print(out, "  {}. {} - {}\n", i + 1, order[i], all.at(order[i]).Description);
  }

  fmt::print(out, "\nSelect template (1-4) [1]: ");
  out.flush();
  auto selection = ReadAnswer(in);
  if (!selection.ok()) return Error::Wrap(selection.error(), "failed to read template selection");
  // An empty answer keeps this default without any parsing.
  std::string templateName = "minimal";
  if (!selection->empty()) {
    // A decimal integer with an optional sign.
    std::string_view s = *selection;
    // std::from_chars does not accept a leading '+', so it is stripped here. The check on the
    // second character keeps "+-3" from turning into "-3". For example, "+2" becomes "2", which
    // selects the second template.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    long long choice = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), choice);
    // Trailing text such as "2x" leaves end short of the string's end. Values like "0", "-1" or
    // "5" fall outside 1–4, and an overflowing number sets ec. All of these are refused.
    if (ec != std::errc() || end != s.data() + s.size() || choice < 1 || choice > 4) {
      return Error::New("invalid template selection. Please choose 1-4");
    }
    templateName = order[choice - 1];
  }

  fmt::print(out, "\nProvider types (comma-separated) [postgres]: ");
  out.flush();
  auto providerAnswer = ReadAnswer(in);
  if (!providerAnswer.ok()) return Error::Wrap(providerAnswer.error(), "failed to read provider types");
  // An empty answer gives the single provider postgres. Otherwise the comma-separated list is used
  // as typed after trimming.
  std::vector<std::string> providers =
      providerAnswer->empty() ? std::vector<std::string>{"postgres"} : SplitTrimmed(*providerAnswer);

  std::vector<std::string> environments;
  // Only the enterprise template asks for environments. Every other template passes an empty list.
  if (templateName == "enterprise") {
    fmt::print(out, "\nEnvironments (comma-separated) [dev,staging,prod]: ");
    out.flush();
    auto envAnswer = ReadAnswer(in);
    if (!envAnswer.ok()) return Error::Wrap(envAnswer.error(), "failed to read environments");
    environments = envAnswer->empty() ? std::vector<std::string>{"dev", "staging", "prod"} : SplitTrimmed(*envAnswer);
  }
  // The wizard never forces, and the directory check only runs now, after every question has been
  // answered.
  return runNewCommand(logger, out, *name, templateName, providers, environments, false);
}

// Builds the command. It accepts at most one positional argument, the project name.
std::unique_ptr<platform::cli::Command> NewNewCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("new [project-name]");
  cmd->Short = "Create a new Quodra project from templates";
  cmd->Long =
      "Create a new Quodra project from one of the built-in templates.\n\n"
      "Templates:\n"
      "  minimal        Single main.qd file - perfect for simple projects\n"
      "  standard       Organized multi-file structure - providers, variables, main, outputs\n"
      "  data-platform  Data platform with governance, security, and file discovery\n"
      "  enterprise     Full enterprise structure with environments, modules, and complete governance\n\n"
      "Provider passwords are never written into the project: each provider block reads\n"
      "a sensitive variable (QUODRA_VAR_postgres_password, QUODRA_VAR_mysql_password).\n\n"
      "Run 'quodra init' in the new project afterwards.\n\n"
      "Examples:\n"
      "  quodra new my-project\n"
      "  quodra new my-project --template=standard\n"
      "  quodra new analytics --template=data-platform --providers=postgres,kafka,dagster\n"
      "  quodra new corp-data --template=enterprise --environments=dev,staging,prod\n"
      "  quodra new --interactive";
  cmd->Args = platform::cli::MaximumNArgs(1);
  // Shared ownership keeps the flag storage alive for as long as the Run callback that captures
  // it.
  auto opts = std::make_shared<NewOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&opts->templateName, "template", "t", "minimal",
              "project template (minimal, standard, data-platform, enterprise)");
  f.StringSliceVar(&opts->providers, "providers", "", {"postgres"}, "provider types (postgres, mysql, kafka, dagster, etc.)");
  f.StringSliceVar(&opts->environments, "environments", "", {}, "environments to create (dev, staging, prod)");
  f.BoolVar(&opts->force, "force", "", false, "overwrite existing project directory");
  f.BoolVar(&opts->interactive, "interactive", "", false, "interactive project creation wizard");
  f.BoolVar(&opts->listTemplates, "list-templates", "", false, "list available project templates");
  cmd->Run = [opts, logger](platform::cli::Command& c, const std::vector<std::string>& args) -> Error {
    // --list-templates takes precedence over everything else, and --interactive over a positional
    // name. The wizard ignores the name argument and the template, provider, environment and force
    // flags.
    if (opts->listTemplates) {
      listAvailableProjectTemplates(c.OutOrStdout());
      return {};
    }
    if (opts->interactive) return runInteractiveProjectCreation(logger, c.InOrStdin(), c.OutOrStdout());
    if (args.empty()) {
      return Error::New("project name is required. Use 'quodra new <project-name>' or 'quodra new --interactive'");
    }
    // The positional argument is the directory path itself, relative to the working directory.
    return runNewCommand(logger, c.OutOrStdout(), args[0], opts->templateName, opts->providers,
                         opts->environments, opts->force);
  };
  return cmd;
}

}  // namespace quodra::cli::commands
