#include "plan/plan_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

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
