// Checking a module directory: every `.qd` and `.hcl` file directly in it
// is parsed, and its variable types and outputs are checked.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace quodra::modules {

struct ValidationError {
  std::string Code;  // SYNTAX_ERROR, SCHEMA_ERROR, NO_CONFIGURATION_FILES
  std::string Message;
  std::string File;
  int Line = 0;
  int Column = 0;
  std::string Severity = "error";
  std::string Category;  // syntax, schema
  std::string Suggestion;
};

struct ValidationWarning {
  std::string Code;
  std::string Message;
  std::string File;
  int Line = 0;
  int Column = 0;
  std::string Category;
  std::string Suggestion;
};

struct ValidationSummary {
  int TotalFiles = 0;      // configuration files found
  int ValidatedFiles = 0;  // of those, the ones without an error
  int ErrorCount = 0;
  int WarningCount = 0;
  int SyntaxErrors = 0;
  int SchemaErrors = 0;
  int DataErrors = 0;
  int GovernanceErrors = 0;
};

struct ValidationResult {
  std::string Module;
  bool Valid = true;
  std::vector<ValidationError> Errors;
  std::vector<ValidationWarning> Warnings;
  ValidationSummary Summary;
};

// Validates the module in the directory `dir` (named in the result by its
// last path element). Each error diagnostic of a parse is a SYNTAX_ERROR
// (category syntax) at its file, line and column; a variable whose type is
// not a type constraint and an output without value are SCHEMA_ERRORs
// (category schema); a directory without configuration files gets one
// NO_CONFIGURATION_FILES error. Fails only when the directory cannot be
// read: "failed to read module directory: ...".
base::Result<ValidationResult> ValidateModuleDirectory(const std::string& dir);

}  // namespace quodra::modules
