#include "cli/shared/variables.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/strings.h"
#include "hcl/parser.h"

namespace quodra::cli::shared {

namespace {

std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

base::Error SplitVarEntries(const std::vector<std::string>& vars, EntryWithoutEquals without,
                            VariableTable& table) {
  for (const auto& entry : vars) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      if (without == EntryWithoutEquals::kSkip) continue;
      return base::Error::Format("invalid variable format '{}', expected 'key=value'", entry);
    }
    table[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return {};
}

base::Result<VariableTable> ProcessVariables(const std::vector<std::string>& varFiles,
                                             const std::vector<std::string>& vars,
                                             log::RunLogger& logger) {
  VariableTable table;
  for (const auto& file : varFiles) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      return base::Error::Format("variable file does not exist: {}", file);
    }
    auto content = base::ReadFile(file);
    if (!content.ok()) return base::Error::Wrapf(content.error(), "failed to read variable file {}", file);
    for (const auto& raw : base::Split(*content, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (line.empty() || line.front() == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(base::TrimSpace(line.substr(0, eq)));
      table[key] = std::string(StripQuotes(base::TrimSpace(line.substr(eq + 1))));
    }
  }
  QUODRA_RETURN_IF_ERROR(SplitVarEntries(vars, EntryWithoutEquals::kRefuse, table));
  logger.Info("Processed variables", {{"files", static_cast<std::int64_t>(varFiles.size())},
                                      {"cmd_vars", static_cast<std::int64_t>(vars.size())}});
  return table;
}

base::Result<LoadedConfiguration> LoadConfigurationWithVariables(
    const std::string& path, const std::vector<std::string>& varFiles, const VariableTable& vars,
    log::RunLogger& logger) {
  if (EndsWith(path, ".qd") || EndsWith(path, ".hcl")) {
    hcl::Parser parser = hcl::NewParser();
    // Loading ends with the outputs, evaluated before anything is created;
    // one that fails there is the output display's concern, not a failure
    // of the variables.
    base::Error err = parser.LoadVariables(path, varFiles, vars);
    if (err && !base::Is(err, hcl::kOutputEvaluationFailed)) {
      logger.Warn("Failed to load variables, proceeding without variables", {{"error", err}});
    } else {
      auto loaded = LoadConfigurationFromFile(path, logger);
      if (!loaded.ok()) {
        return base::Error::Wrap(loaded.error(), "failed to parse configuration with variables");
      }
      logger.Info("Successfully loaded configuration with variables");
      return loaded;
    }
  }
  return LoadConfigurationFromFile(path, logger);
}

}  // namespace quodra::cli::shared
