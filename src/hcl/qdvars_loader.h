// Variable files: HCL files of `name = value` attributes (.qdvars) and JSON
// files of one object (.qdvars.json), named by the user or found
// automatically in the working directory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "log/logger.h"
#include "platform/cty/value.h"
#include "platform/hcl/file_cache.h"

namespace quodra::hcl {

// Variable name to value, as one load found them; a merge copies a later
// table's entries over an earlier one's.
using VarTable = std::map<std::string, platform::cty::Value>;

// Variable name to the file its value in a VarTable came from.
using VarOrigins = std::map<std::string, std::string>;

// Reads variable files. It knows nothing of declarations, types or
// precedence. Its HCL parser remembers every file by name: a file asked for
// again under the same name is not read again, and a file that failed to
// parse fails again with the same diagnostics. Used by one thread.
struct QdvarsLoader {
  std::string workingDir = ".";
  std::shared_ptr<log::Logger> logger;
  platform::hcl::Parser parser;

  // One file: JSON when the path ends in ".json" (exactly), HCL otherwise.
  // Errors: "variable file does not exist: <path>", "failed to read .qdvars
  // file <path>: ...", "failed to parse HCL .qdvars file <path>: ...",
  // "failed to extract attributes from .qdvars file <path>: ...", "failed to
  // parse JSON .qdvars file <path>: ...". An HCL attribute that needs a
  // variable or a function is left out; JSON numbers keep every digit.
  base::Result<VarTable> LoadVarFile(const std::string& path);

  // The named files in order, later values winning; the first failure ends
  // the load with "failed to load .qdvars file <path>: ..." and no table.
  // `origins`, when given, receives the file of each value returned.
  base::Result<VarTable> LoadVarFiles(const std::vector<std::string>& paths, VarOrigins* origins = nullptr);

  // quodra.qdvars, quodra.qdvars.json, then *.auto.qdvars and
  // *.auto.qdvars.json (each sorted by name) from the working directory,
  // later files winning. The first file that cannot be read or does not
  // parse ends the load with LoadVarFile's error, which names the file.
  // `origins`, when given, receives the file of each value returned.
  base::Result<VarTable> LoadAutoVarFiles(VarOrigins* origins = nullptr);

  // The *.auto.qdvars paths, then the *.auto.qdvars.json paths, each list
  // sorted by name.
  base::Result<std::vector<std::string>> findAutoQdvarsFiles() const;

 private:
  base::Result<VarTable> parseHCLVarFile(const std::string& path, std::string bytes);
  base::Result<VarTable> parseJSONVarFile(const std::string& path, const std::string& bytes);
};

}  // namespace quodra::hcl
