/*
 * Loads the modules that the project files call, using the project's evaluation context and the
 * run's context. It writes one warning per module that declares resources. Loading errors are
 * logged and returned before any module context is merged into the project's.
 */
#include "cli/shared/project_modules.h"

#include "cli/shared/variables.h"
#include "hcl/module_manager.h"

namespace quodra::cli::shared {

base::Error AddProjectModules(const std::vector<std::string>& files, ProjectEvaluation& evaluation,
                              log::RunLogger& logger, const base::Context& run) {
  auto modules = hcl::LoadProjectModules(files, ".", evaluation.Context, run);
  if (!modules.ok()) {
    logger.Error("Failed to load modules", {{"error", modules.error()}});
    return modules.error();
  }
  for (const auto& [name, config] : (*modules)->Configs()) {
    // Modules without resources pass silently. For the others, only the resource addresses are
    // logged, because only the module's outputs reach the project.
    if (config.Resources.empty()) continue;
    base::Value::List resources;
    for (const auto& resource : config.Resources) resources.emplace_back(resource.Address);
    logger.Warn("Resources declared inside a module are not planned",
                {{"module", name}, {"resources", base::Value(std::move(resources))}});
  }
  hcl::EvalContext outputs = (*modules)->GetEvaluationContext();
  hcl::CopyContext(evaluation.Context, &outputs);
  return {};
}

}  // namespace quodra::cli::shared
