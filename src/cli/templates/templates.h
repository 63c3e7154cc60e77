// The project templates of `quodra new`: four built-in layouts of
// configuration files, and the provider and resource blocks filled into
// them for the providers a user names.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quodra::cli::templates {

struct ProjectTemplate {
  std::string Name;
  std::string Description;
  // Path relative to the project directory, and the file's text (which may
  // hold the placeholders {{PROVIDER_BLOCKS}} and {{RESOURCE_BLOCKS}}).
  std::vector<std::pair<std::string, std::string>> Files;
  // Created, in this order, before any file.
  std::vector<std::string> Directories;
};

struct ProjectOptions {
  // Provider type names in the user's order; empty means postgres.
  std::vector<std::string> Providers;
  // Read only by the success text of the enterprise template.
  std::vector<std::string> Environments;
};

// The template names in the order listings show them: minimal, standard,
// data-platform, enterprise.
const std::vector<std::string>& TemplateOrder();

// A fresh map of the four templates by name.
std::map<std::string, ProjectTemplate> GetAvailableTemplates();

// Writes the template's directories (mode 0755) and files (mode 0644, each
// written atomically, replacing a namesake) below `projectDir`. Nothing
// already there is removed, and files written before a failure stay.
// Errors: "template 'NAME' not found", "failed to create directory DIR:
// ...", "failed to write file PATH: ..." (DIR and PATH relative).
base::Error GenerateProject(const std::string& projectDir, const std::string& templateName,
                            const ProjectOptions& options);

// `content` with every {{PROVIDER_BLOCKS}} replaced by the provider blocks
// and every {{RESOURCE_BLOCKS}} by the resource blocks of the known
// providers (postgres, mysql, kafka, dagster; exact names) in list order, a
// name given twice adding its blocks twice; "# No configuration needed"
// where no name is known. The postgres and mysql blocks read their password
// from a sensitive variable without a default (postgres_password,
// mysql_password), declared once in the provider text before the first
// block that uses it.
std::string processTemplateContent(const std::string& content, const ProjectOptions& options);

}  // namespace quodra::cli::templates
