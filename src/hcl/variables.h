// Input variables: their declarations, the values offered by five sources
// of rising rank (declared default, automatic variable files, named variable
// files, environment, command line), their validation rules, and the root
// `var` of evaluation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hcl/eval_support.h"
#include "hcl/evaluator.h"
#include "hcl/qdvars_loader.h"
#include "hcl/type_constraint.h"
#include "hcl/validation_engine.h"
#include "platform/cty/value.h"
#include "platform/hcl/ast.h"

namespace quodra::hcl {

struct ValidationRule {
  platform::hcl::ExprPtr Condition;
  std::string ErrorMessage;
};

// One `variable` block.
struct Variable {
  std::string Name;
  std::string Description;
  platform::hcl::ExprPtr Type;     // may be null
  platform::hcl::ExprPtr Default;  // may be null
  bool Sensitive = false;
  // The variable may end without a value, as a typed null.
  bool Nullable = false;
  std::vector<ValidationRule> Validation;
  // The declared type; kind any when none is declared.
  TypeConstraintPtr TypeConstraint;
  // The converted default (a typed null for a nullable variable without one).
  std::optional<platform::cty::Value> DefaultValue;
  // The value in force.
  std::optional<platform::cty::Value> ProcessedValue;
  // The file that declared the variable.
  std::string SourceLocation;
};

// Where a value came from. Ranks rise in the order default, auto_qdvars,
// qdvars_file, qdvars, environment, command_line.
enum class VariableSource : int {
  Default = 0,
  Qdvars = 1,
  QdvarsFile = 2,
  AutoQdvars = 3,
  Environment = 4,
  CommandLine = 5,
};

// "default", "qdvars", "qdvars_file", "auto_qdvars", "environment",
// "command_line".
std::string_view String(VariableSource s);

// The input variables of one parser. Used by one thread.
class VariableManager {
 public:
  // Declares the `variable` blocks of one file (everything else in it is
  // left alone). A block of a name declared before replaces the
  // declaration; its default goes into force only where no value of a
  // higher rank is. Errors: "failed to parse HCL: ...", "failed to decode
  // variables: ...", "failed to process variable <name>: ..." around
  // "failed to evaluate type expression: ...", "failed to evaluate default
  // expression: ..." or "default value validation failed: ...".
  base::Error ParseVariables(const std::string& filename, const std::string& content);

  // Offers a value from a source: it must be declared (the not-declared
  // message, with suggestions) and convert to the declared type ("variable
  // value validation failed: ..."); it goes into force unless a value of a
  // higher rank is.
  base::Error SetVariable(const std::string& name, const platform::cty::Value& value, VariableSource source);

  // Offers a text, read by the declared type: a string keeps the exact
  // text, a number is read exactly from it, a bool takes the words 1 t T
  // TRUE true True and 0 f F FALSE false False; any other type takes the
  // value the text most likely means (TypeConverter::ParseStringToValue).
  base::Error SetVariableFromString(const std::string& name, std::string_view text, VariableSource source);

  // Offers every QUODRA_VAR_<name>, QUO_VAR_<name> and TF_VAR_<name> of the
  // process environment for a declared <name>, in the environment's order;
  // entries of undeclared names are ignored. A refused value ends the load:
  // "failed to set variable <name> from environment variable <entry>: ...".
  base::Error LoadEnvironmentVariables();

  // Offers every value of the named variable files (later files winning);
  // values of undeclared names are ignored. Errors: "failed to load .qdvars
  // files: ..." when a file does not load, "failed to set variable <name>
  // from <file>: ..." when the declared type refuses a value.
  base::Error LoadFromFiles(const std::vector<std::string>& paths);

  // Offers every value of the automatic variable files, as LoadFromFiles
  // does. Errors: "failed to load automatic variable files: ..." when a file
  // does not read or parse, "failed to set variable <name> from <file>: ...".
  base::Error LoadAutoFiles();

  // Checks the value in force (or the default) against the rules of the
  // declaration. Errors: the not-declared message, the required message,
  // "failed to evaluate validation rule <n> for variable <name>: ...",
  // "validation failed for variable <name>: <error_message>", "validation
  // rule <n> for variable <name> must return a boolean, got <type>".
  base::Error ValidateVariable(const std::string& name);
  base::Error ValidateAllVariables();

  // Puts each default in force where no value is; fails with the required
  // message for a variable without any value that is not nullable.
  base::Error FinalizeVariables();

  // A new context with a new function table and the root `var`: every value
  // in force. It carries the run set by SetRun, so every stage evaluated
  // from it (locals, data sources, outputs, modules) observes that run too.
  EvalContext GetEvaluationContext() const;

  // The run the evaluations of this manager, and of the contexts it hands
  // out, observe: once it is cancelled or past its deadline they stop with
  // an error wrapping its reason ("context canceled").
  void SetRun(base::Context run) { run_ = std::move(run); }

  const std::map<std::string, Variable>& Variables() const noexcept { return variables; }
  // The value in force and its source, if any.
  const platform::cty::Value* Value(const std::string& name) const;
  std::optional<VariableSource> Source(const std::string& name) const;

  // The type constraint a `type` expression declares (string, list(number),
  // object({...}), a quoted type text, ...); fails on anything else.
  base::Result<TypeConstraintPtr> evaluateTypeExpression(const platform::hcl::Expression& e) const;

 private:
  friend VariableManager NewVariableManager(const std::string& workingDir);
  VariableManager() = default;

  base::Error processVariable(Variable& v, const std::string& filename);
  bool shouldOverride(VariableSource current, VariableSource incoming) const;
  // Stores `value` (already converted) when its source ranks high enough.
  void offer(Variable& v, const platform::cty::Value& value, VariableSource source);
  base::Error validateRule(const Variable& v, const platform::cty::Value& value, const ValidationRule& rule,
                           std::size_t number) const;
  base::Error notDeclared(const std::string& name) const;
  // Offers the declared names of a variable-file table from `source`.
  base::Error offerFileValues(const VarTable& table, const VarOrigins& origins, VariableSource source);
  // Whether `value` converts to v's declared type; the refusal of a
  // sensitive variable's value, or of one from the environment, names the
  // variable, never the value.
  base::Error validateOffered(const Variable& v, const platform::cty::Value& value, VariableSource source) const;

  std::optional<base::Context> run_;
  std::vector<std::string> findSimilarVariableNames(const std::string& name) const;

  std::map<std::string, Variable> variables;
  std::map<std::string, platform::cty::Value> values;
  std::map<std::string, VariableSource> valueSources;
  Evaluator evaluator = NewEvaluator();
  TypeConverter converter;
  ValidationEngine validationEngine = NewValidationEngine();
  std::vector<VariableSource> precedence;
  QdvarsLoader qdvarsLoader;
  std::string workingDir;
};

// A manager with empty tables whose automatic variable files are sought in
// `workingDir`.
VariableManager NewVariableManager(const std::string& workingDir);

// Whether `given` looks like a misspelling of the declared name `declared`.
bool isStringSimilar(std::string_view declared, std::string_view given);

// The message for a variable that must have a value and has none.
std::string RequiredVariableMessage(const std::string& name);

}  // namespace quodra::hcl
