#include "plan/plan_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "plan/plan_json.h"
#include "plan/render.h"

namespace quodra::plan {

namespace {

// The process's file-creation mask, read without changing it where the
// system allows (another thread may be creating files meanwhile).
mode_t CreationMask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(std::string(base::TrimSpace(line.substr(6))), nullptr, 8));
    }
  }
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Names the project loader reads as configuration or variables.
bool IsConfigurationName(std::string_view name) {
  for (std::string_view suffix : {".qd", ".hcl", ".qdvars", ".qdvars.json"}) {
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      return true;
    }
  }
  return false;
}

// Whether `content` is a plan this tool wrote: a JSON plan that reads back
// with its "version" and "summary" members, or the text rendering, whose
// first line is the summary line.
bool IsPlanFile(const std::string& content) {
  static const std::regex kSummaryLine(
      "Plan: [0-9]+ to create, [0-9]+ to update, [0-9]+ to destroy");
  const std::string firstLine = content.substr(0, content.find('\n'));
  if (std::regex_match(firstLine, kSummaryLine)) return true;
  const nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") ||
      !doc.contains("summary")) {
    return false;
  }
  return DecodePlan(content).ok();
}

// Refuses a plan file that would overwrite what the project or the state
// needs: anything inside ".quodra/" (the state, its lock and backups), a
// configuration or variable file, and an existing file that is not a plan.
// Symbolic links are followed, so a link cannot lead the write elsewhere.
base::Error CheckPlanTarget(const std::string& workDir, const std::string& cleaned,
                            const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path joined = fs::path(workDir) / cleaned;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) {
    return base::Error::Format("cannot resolve plan file path {}: {}", path, ec.message());
  }
  const fs::path base = fs::weakly_canonical(workDir, ec);
  fs::path inside = resolved.lexically_relative(base);
  if (ec || inside.empty() || *inside.begin() == "..") inside = resolved;
  for (const fs::path& p : {inside, fs::path(cleaned)}) {
    for (const auto& part : p) {
      if (part == ".quodra") {
        return base::Error::Format(
            "refusing to write the plan inside .quodra/, where the state is kept: {}", path);
      }
    }
  }
  if (IsConfigurationName(resolved.filename().string()) ||
      IsConfigurationName(joined.filename().string())) {
    return base::Error::Format("refusing to write the plan over a configuration file: {}", path);
  }
  const fs::file_status status = fs::status(resolved, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Error::Format("cannot inspect plan file {}: {}", path, ec.message());
  }
  if (!fs::exists(status)) return {};
  std::string content;
  if (fs::is_regular_file(status)) {
    auto read = base::ReadFile(resolved.string());
    if (!read.ok()) return base::Error::Wrapf(read.error(), "cannot read existing file {}", path);
    content = std::move(read).value();
  }
  if (!fs::is_regular_file(status) || !IsPlanFile(content)) {
    return base::Error::Format(
        "refusing to overwrite {}: it exists and is not a plan file written by quodra", path);
  }
  return {};
}

std::string DirOf(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? std::string(".") : cleaned.substr(0, slash);
}

}  // namespace

base::Error savePlanToFile(const Plan& plan, const std::string& path, const std::string& format,
                           const std::string* encodedPlan) {
  const std::string cleaned = base::CleanPath(path);
  if (!cleaned.empty() && cleaned[0] == '/') {
    return base::Error::Format("absolute file paths not allowed for security reasons: {}", path);
  }
  if (cleaned.find("..") != std::string::npos) {
    return base::Error::Format("path traversal not allowed in filename: {}", path);
  }
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Error::Wrap(base::Error::New(std::strerror(errno)), "could not get working directory");
  }
  const std::string workDir = base::CleanPath(buf);
  if (!base::IsWithin(workDir, base::JoinPath(workDir, cleaned))) {
    return base::Error::Format("file path outside working directory not allowed: {}", path);
  }
  QUODRA_RETURN_IF_ERROR(CheckPlanTarget(workDir, cleaned, path));
  if (auto err = base::MakeDirs(DirOf(cleaned), 0755)) return err;
  std::string content;
  if (format != "json") {
    content = generatePlanTextOutput(plan);
  } else if (encodedPlan == nullptr) {
    content = EncodePlan(plan);
  }
  return base::WriteFileAtomic(cleaned, encodedPlan != nullptr && format == "json" ? *encodedPlan : content,
                               0666 & ~CreationMask());
}

}  // namespace quodra::plan
