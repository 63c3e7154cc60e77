/*
 * Keeps a project's declared input variables and the values offered for them. ParseVariables reads
 * `variable` blocks into the `variables` map and evaluates each type and default. Values then
 * arrive from variable files, the environment, text or direct calls, all through SetVariable.
 * offer writes each value into `values` and `valueSources` only when its source ranks at least as
 * high as the one in force, as ordered in `precedence`. ValidateVariable runs rule conditions
 * against the value in force, FinalizeVariables puts remaining defaults in force, and
 * GetEvaluationContext exposes every value as `var`; values of undeclared names are refused or
 * ignored, so declarations must be parsed first.
 */
#include "hcl/variables.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "hcl/decode.h"
#include "hcl/parse_cache.h"
#include "log/logger.h"
#include "platform/cty/text.h"
#include "platform/hcl/content.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"

// The POSIX array of "NAME=value" entries of the process environment, ended by a null pointer,
// which LoadEnvironmentVariables walks.
extern char** environ;

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;

// The fallback after the switch covers any integer cast to VariableSource that matches no
// enumerator.
std::string_view String(VariableSource s) {
  switch (s) {
    case VariableSource::Default: return "default";
    case VariableSource::Qdvars: return "qdvars";
    case VariableSource::QdvarsFile: return "qdvars_file";
    case VariableSource::AutoQdvars: return "auto_qdvars";
    case VariableSource::Environment: return "environment";
    case VariableSource::CommandLine: return "command_line";
  }
  return "unknown";
}

VariableManager NewVariableManager(const std::string& workingDir) {
  VariableManager m;
  // Rank is the position in this list, not the enumerator's integer value: Default 0, AutoQdvars
  // 1, QdvarsFile 2, Qdvars 3, Environment 4, CommandLine 5.
  m.precedence = {VariableSource::Default,    VariableSource::AutoQdvars,  VariableSource::QdvarsFile,
                  VariableSource::Qdvars,     VariableSource::Environment, VariableSource::CommandLine};
  m.workingDir = workingDir;
  m.qdvarsLoader.workingDir = workingDir;
  m.qdvarsLoader.logger = log::ForComponent("variables");
  return m;
}

std::string RequiredVariableMessage(const std::string& name) {
  // The positional {0} puts the same name into all four lines.
  return fmt::format(
      "variable '{0}' is required but no value was provided. Set it via:\n"
      "  • Command line: --var '{0}=value'\n"
      "  • Environment: export QUODRA_VAR_{0}=value\n"
      "  • Variable file: echo '{0} = \"value\"' >> variables.qdvars",
      name);
}

// ---- declarations ----------------------------------------------------------

Error VariableManager::ParseVariables(const std::string& filename, const std::string& content) {
  log::Debug(fmt::format("Parsing variables from file: {}", filename));
  auto parsed = ParseCached(content, filename);
  // A parse error returns before anything is declared.
  if (parsed->diags.HasErrors()) return Error::Format("failed to parse HCL: {}", parsed->diags.Text());
  const auto& file = parsed->file;
  phcl::Diagnostics diags;

  // The top schema takes only `variable` blocks with one label; PartialContent leaves every other
  // block and attribute of the file for other readers.
  static const phcl::BodySchema kTop{{}, {{"variable", {"name"}}}};
  static const phcl::BodySchema kVariable{
      {{"description", false}, {"type", false}, {"default", false}, {"sensitive", false}, {"nullable", false}},
      {{"validation", {}}}};
  // Both attributes of a validation block are marked required by their flag, while the five
  // attributes of a variable are not.
  static const phcl::BodySchema kValidation{{{"condition", true}, {"error_message", true}}, {}};

  std::vector<Variable> declared;
  auto top = phcl::BodyView(file).PartialContent(kTop, nullptr, diags);
  for (const auto& block : top.blocks) {
    Variable v;
    // The schema gives each `variable` block exactly one label, so labels[0] exists.
    v.Name = std::string(block.labels[0]);
    auto content = block.body.Content(kVariable, diags);
    for (const auto& attr : content.attributes) {
      if (attr.name == "description") {
        if (auto s = DecodeString(attr, nullptr, diags)) v.Description = *s;
      } else if (attr.name == "type") {
        // Type and default stay unevaluated expressions here; processVariable evaluates them once
        // all blocks have decoded.
        v.Type = attr.expr;
      } else if (attr.name == "default") {
        v.Default = attr.expr;
      } else if (attr.name == "sensitive") {
        if (auto b = DecodeBool(attr, nullptr, diags)) v.Sensitive = *b;
      } else if (attr.name == "nullable") {
        if (auto b = DecodeBool(attr, nullptr, diags)) v.Nullable = *b;
      }
    }
    for (const auto& rule : content.blocks) {
      auto ruleContent = rule.body.Content(kValidation, diags);
      ValidationRule r;
      for (const auto& attr : ruleContent.attributes) {
        if (attr.name == "condition") {
          // The condition is kept as an expression because it is evaluated later, once per value
          // checked, in validateRule.
          r.Condition = attr.expr;
        } else if (auto s = DecodeString(attr, nullptr, diags)) {
          r.ErrorMessage = *s;
        }
      }
      v.Validation.push_back(std::move(r));
    }
    declared.push_back(std::move(v));
  }
  // Decode errors of all blocks are gathered first, so a single bad block means nothing of this
  // file is declared.
  if (diags.HasErrors()) return Error::Format("failed to decode variables: {}", diags.Text());

  // Each variable is stored as soon as it is processed, so an error on one leaves the earlier
  // variables of this file already declared.
  for (auto& v : declared) {
    if (auto err = processVariable(v, filename)) return Error::Wrapf(err, "failed to process variable {}", v.Name);
    std::string name = v.Name;
    // Copied before `v` is moved into the map, because `v` is not usable after the move.
    std::optional<cty::Value> defaultValue = v.DefaultValue;
    // A redeclared variable keeps the value already in force instead of starting empty.
    if (auto it = values.find(name); it != values.end()) v.ProcessedValue = it->second;
    Variable& stored = variables.insert_or_assign(name, std::move(v)).first->second;
    // Default has the lowest rank, so this only fills a variable with no value or one whose value
    // also came from a default. This includes the typed null of a nullable variable.
    if (defaultValue) offer(stored, *defaultValue, VariableSource::Default);
    log::Debug(fmt::format("Declared variable: {}", name));
  }
  return Error();
}

Error VariableManager::processVariable(Variable& v, const std::string& filename) {
  v.SourceLocation = filename;
  if (v.Type) {
    auto tc = evaluateTypeExpression(*v.Type);
    if (!tc.ok()) return Error::Wrap(tc.error(), "failed to evaluate type expression");
    v.TypeConstraint = std::move(tc).value();
  } else {
    // Without a `type` attribute the constraint is a default-constructed TypeConstraint.
    v.TypeConstraint = std::make_shared<TypeConstraint>();
  }

  std::optional<cty::Value> def;
  if (v.Default) {
    auto value = evaluator.EvaluateExpression(*v.Default);
    if (!value.ok()) return Error::Wrap(value.error(), "failed to evaluate default expression");
    def = std::move(value).value();
  }
  // A non-null default is checked and converted to the declared type. A null or missing default
  // gives a typed null only when the variable is nullable; otherwise DefaultValue stays empty and
  // the variable is required.
  if (def && !def->IsNull()) {
    if (auto err = validateOffered(v, *def, VariableSource::Default)) {
      return Error::Wrap(err, "default value validation failed");
    }
    auto converted = converter.ConvertValue(*def, v.TypeConstraint.get());
    if (!converted.ok()) return Error::Wrap(converted.error(), "default value validation failed");
    v.DefaultValue = std::move(converted).value();
  } else if (v.Nullable) {
    auto type = converter.ConvertToValueType(v.TypeConstraint.get());
    if (!type.ok()) return Error::Wrap(type.error(), "failed to evaluate type expression");
    v.DefaultValue = cty::Value::Null(type.value());
  }
  return Error();
}

namespace {

// Builds a fresh constraint; `element` is left null for kinds without an element type.
TypeConstraintPtr Constraint(VariableType kind, TypeConstraintPtr element = nullptr) {
  auto c = std::make_shared<TypeConstraint>();
  c->Type = kind;
  c->ElementType = std::move(element);
  return c;
}

// The text of a string literal or of a template made only of literal text.
std::optional<std::string> LiteralText(const phcl::Expression& e) {
  if (const auto* lit = e.If<phcl::LiteralExpr>()) {
    // A non-string literal such as 5 or true has no text here.
    if (lit->value.kind == phcl::LiteralKind::kString) return std::string(lit->value.text);
    return std::nullopt;
  }
  if (const auto* tmpl = e.If<phcl::TemplateExpr>()) {
    std::string text;
    // Any interpolated or non-literal part makes the whole template non-literal; e.g.
    // "list(string)" made of literal text gives that text.
    for (const phcl::Expression* part : tmpl->parts) {
      auto piece = LiteralText(*part);
      if (!piece) return std::nullopt;
      text += *piece;
    }
    return text;
  }
  return std::nullopt;
}

// The name an object type's attribute key gives.
std::optional<std::string> AttributeName(const phcl::ObjectKeyExpr& key) {
  // A bare key such as `name` gives its name. Otherwise the wrapped expression must be literal
  // text, as in `"name" = string`.
  if (!key.forceNonLiteral) {
    if (std::string_view bare = key.BareName(); !bare.empty()) return std::string(bare);
  }
  return LiteralText(*key.wrapped);
}

}  // namespace

// Reads a type expression as written: the keywords string, number, bool and
// any; list, map and set alone or around an element type; object({...})
// with one type per attribute; tuple([...]) with one type per element; and
// a quoted type text. null means any.
Result<TypeConstraintPtr> VariableManager::evaluateTypeExpression(const phcl::Expression& e) const {
  switch (e.kind) {
    case phcl::ExprKind::kParentheses:
      return evaluateTypeExpression(*e.As<phcl::ParenthesesExpr>().inner);
    case phcl::ExprKind::kTemplateWrap:
      return evaluateTypeExpression(*e.As<phcl::TemplateWrapExpr>().wrapped);
    case phcl::ExprKind::kLiteral:
    case phcl::ExprKind::kTemplate: {
      // A null literal means any.
      if (const auto* lit = e.If<phcl::LiteralExpr>(); lit && lit->value.kind == phcl::LiteralKind::kNull) {
        return Constraint(VariableType::Any);
      }
      // Quoted text such as "list(string)" is handed whole to the converter's parser.
      if (auto text = LiteralText(e)) return converter.ParseTypeConstraint(*text);
      break;
    }
    case phcl::ExprKind::kScopeTraversal: {
      const auto& t = e.As<phcl::ScopeTraversalExpr>().traversal;
      // Only a single word names a type, so `a.b` falls through to the invalid-expression error.
      if (t.size() != 1) break;
      std::string_view word = t[0].name;
      if (word == "string") return Constraint(VariableType::String);
      if (word == "number") return Constraint(VariableType::Number);
      if (word == "bool") return Constraint(VariableType::Bool);
      if (word == "any") return Constraint(VariableType::Any);
      // A bare list, map or set holds elements of any type.
      if (word == "list") return Constraint(VariableType::List, Constraint(VariableType::Any));
      if (word == "map") return Constraint(VariableType::Map, Constraint(VariableType::Any));
      if (word == "set") return Constraint(VariableType::Set, Constraint(VariableType::Any));
      return Error::Format("unknown type {}", base::Quote(word));
    }
    case phcl::ExprKind::kFunctionCall: {
      const auto& call = e.As<phcl::FunctionCallExpr>();
      std::string_view name = call.name;
      if (name == "optional") {
        return Error::New("optional attributes are not supported: every object attribute is required");
      }
      if (name != "list" && name != "map" && name != "set" && name != "object" && name != "tuple") {
        return Error::Format("unknown type function {}", base::Quote(name));
      }
      // Exactly one argument is taken, and an expanded final argument such as `list(x...)` is
      // refused.
      if (call.args.size() != 1 || call.expandFinal) {
        return Error::Format("type function {} takes exactly one argument", name);
      }
      const phcl::Expression& arg = *call.args[0];
      if (name == "object") {
        const auto* object = arg.If<phcl::ObjectExpr>();
        if (object == nullptr) {
          return Error::New("object type needs an object of attribute types, as in object({ name = string })");
        }
        auto c = std::make_shared<TypeConstraint>();
        c->Type = VariableType::Object;
        for (const phcl::ObjectItem& item : object->items) {
          auto attr = AttributeName(*item.key);
          // A key that gives no literal name, or gives the empty string, is refused with its
          // source range.
          if (!attr || attr->empty()) {
            return Error::Format("object type attribute at {} needs a name", phcl::RangeText(item.key->range));
          }
          auto sub = evaluateTypeExpression(*item.value);
          if (!sub.ok()) return Error::Wrapf(sub.error(), "attribute {}", *attr);
          // A repeated attribute name replaces the earlier type, so the last one wins.
          c->Attributes.insert_or_assign(*attr, std::move(sub).value());
        }
        return TypeConstraintPtr(c);
      }
      if (name == "tuple") {
        const auto* tuple = arg.If<phcl::TupleExpr>();
        if (tuple == nullptr) {
          return Error::New("tuple type needs a list of element types, as in tuple([string, number])");
        }
        auto c = std::make_shared<TypeConstraint>();
        c->Type = VariableType::Tuple;
        for (std::size_t i = 0; i < tuple->items.size(); ++i) {
          auto sub = evaluateTypeExpression(*tuple->items[i]);
          // Element errors name the zero-based position, e.g. "element 1: unknown type ...".
          if (!sub.ok()) return Error::Wrapf(sub.error(), "element {}", i);
          c->Elements.push_back(std::move(sub).value());
        }
        return TypeConstraintPtr(c);
      }
      auto element = evaluateTypeExpression(arg);
      // The element's error is returned without added context.
      if (!element.ok()) return element;
      // Only list, map and set reach this point, since object and tuple returned above.
      VariableType kind = name == "list" ? VariableType::List : name == "map" ? VariableType::Map : VariableType::Set;
      return Constraint(kind, std::move(element).value());
    }
    default:
      break;
  }
  return Error::Format("invalid type expression at {}", phcl::RangeText(e.range));
}

// ---- values ----------------------------------------------------------------

bool VariableManager::shouldOverride(VariableSource current, VariableSource incoming) const {
  // A source missing from `precedence` ranks -1, below every listed one.
  auto rank = [&](VariableSource s) {
    auto it = std::find(precedence.begin(), precedence.end(), s);
    return it == precedence.end() ? -1 : static_cast<int>(it - precedence.begin());
  };
  // Equal ranks override, so a later offer from the same source wins. E.g. current Environment (4)
  // against incoming QdvarsFile (2) gives false and the environment value stays.
  return rank(incoming) >= rank(current);
}

void VariableManager::offer(Variable& v, const cty::Value& value, VariableSource source) {
  auto current = valueSources.find(v.Name);
  if (current != valueSources.end() && !shouldOverride(current->second, source)) return;
  // values, valueSources and the declaration's ProcessedValue are updated together so the three
  // stay in step.
  values.insert_or_assign(v.Name, value);
  valueSources.insert_or_assign(v.Name, source);
  v.ProcessedValue = value;
}

const cty::Value* VariableManager::Value(const std::string& name) const {
  auto it = values.find(name);
  // The pointer refers into the manager's own table.
  return it == values.end() ? nullptr : &it->second;
}

std::optional<VariableSource> VariableManager::Source(const std::string& name) const {
  auto it = valueSources.find(name);
  if (it == valueSources.end()) return std::nullopt;
  return it->second;
}

Error VariableManager::SetVariable(const std::string& name, const cty::Value& value, VariableSource source) {
  auto it = variables.find(name);
  if (it == variables.end()) return notDeclared(name);
  Variable& v = it->second;
  // The check runs before conversion, and a refused value leaves the previous value in force.
  if (auto err = validateOffered(v, value, source)) {
    return Error::Wrap(err, "variable value validation failed");
  }
  auto converted = converter.ConvertValue(value, v.TypeConstraint.get());
  if (!converted.ok()) return Error::Wrap(converted.error(), "variable value validation failed");
  // Only the converted value is stored, so values already have the declared type.
  offer(v, converted.value(), source);
  log::Debug(fmt::format("Set variable {} from {}", name, String(source)));
  return Error();
}

Error VariableManager::SetVariableFromString(const std::string& name, std::string_view text, VariableSource source) {
  // The parsed guess is used as is for undeclared names and for types other than string, number
  // and bool; SetVariable then reports an undeclared name.
  cty::Value value = converter.ParseStringToValue(text);
  auto it = variables.find(name);
  if (it != variables.end() && it->second.TypeConstraint) {
    switch (it->second.TypeConstraint->Type) {
      case VariableType::String:
      case VariableType::Number:
        // The conversion reads the text exactly as given.
        value = cty::Value::StringVal(text);
        break;
      case VariableType::Bool:
        // Text that did not parse as a bool is passed on as a string for the conversion to accept
        // or refuse.
        if (value.type() != cty::Type::Bool()) value = cty::Value::StringVal(text);
        break;
      default:
        break;
    }
  }
  return SetVariable(name, value, source);
}

Error VariableManager::LoadEnvironmentVariables() {
  static constexpr std::string_view kPrefixes[] = {"QUODRA_VAR_", "QUO_VAR_", "TF_VAR_"};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view prefix;
    for (std::string_view p : kPrefixes) {
      // The first matching prefix is used; none of the three starts with another.
      if (text.starts_with(p)) {
        prefix = p;
        break;
      }
    }
    if (prefix.empty()) continue;
    std::size_t eq = text.find('=');
    // Entries without '=' are skipped.
    if (eq == std::string_view::npos) continue;
    // The name lies between the prefix and the first '=', and the value may itself contain '='.
    // E.g. "QUODRA_VAR_region=eu=1" gives name "region" and text "eu=1".
    std::string name(text.substr(prefix.size(), eq - prefix.size()));
    if (!variables.contains(name)) continue;
    // A name reached through two prefixes is offered twice at the same rank, so the later
    // environment entry wins.
    if (auto err = SetVariableFromString(name, text.substr(eq + 1), VariableSource::Environment)) {
      return Error::Wrapf(err, "failed to set variable {} from environment variable {}{}", name, prefix, name);
    }
  }
  return Error();
}

Error VariableManager::offerFileValues(const VarTable& table, const VarOrigins& origins, VariableSource source) {
  for (const auto& [name, value] : table) {
    // A file may hold values for variables this project does not declare.
    if (!variables.contains(name)) {
      log::Debug(fmt::format("Ignoring value of undeclared variable {} from variable files", name));
      continue;
    }
    // The first refused value stops the loop, and values offered before it stay in force.
    if (auto err = SetVariable(name, value, source)) {
      auto file = origins.find(name);
      return Error::Wrapf(err, "failed to set variable {} from {}", name,
                          file == origins.end() ? std::string("a variable file") : file->second);
    }
  }
  return Error();
}

Error VariableManager::LoadFromFiles(const std::vector<std::string>& paths) {
  VarOrigins origins;
  auto table = qdvarsLoader.LoadVarFiles(paths, &origins);
  if (!table.ok()) return Error::Wrap(table.error(), "failed to load .qdvars files");
  // Named files rank as QdvarsFile, above the automatic files but below the environment and
  // command line.
  return offerFileValues(table.value(), origins, VariableSource::QdvarsFile);
}

Error VariableManager::LoadAutoFiles() {
  VarOrigins origins;
  auto table = qdvarsLoader.LoadAutoVarFiles(&origins);
  if (!table.ok()) return Error::Wrap(table.error(), "failed to load automatic variable files");
  return offerFileValues(table.value(), origins, VariableSource::AutoQdvars);
}

// ---- validation and finalising ---------------------------------------------

Error VariableManager::ValidateVariable(const std::string& name) {
  auto it = variables.find(name);
  if (it == variables.end()) return notDeclared(name);
  const Variable& v = it->second;
  cty::Value checked;
  // The value in force is checked first. Failing that, a default counts when non-null, or when
  // null but the variable is nullable.
  if (auto value = values.find(name); value != values.end()) {
    checked = value->second;
  } else if (v.DefaultValue && (v.Nullable || !v.DefaultValue->IsNull())) {
    checked = *v.DefaultValue;
  } else {
    return Error::New(RequiredVariableMessage(name));
  }
  // Rules run in declaration order with zero-based numbers, and the first failing rule's error is
  // returned.
  for (std::size_t i = 0; i < v.Validation.size(); ++i) {
    if (auto err = validateRule(v, checked, v.Validation[i], i)) return err;
  }
  return Error();
}

Error VariableManager::validateRule(const Variable& v, const cty::Value& value, const ValidationRule& rule,
                                    std::size_t number) const {
  EvalContext ctx;
  // The condition sees only this variable under `var`, and only the validation engine's functions.
  ctx.SetVariable("var", cty::Value::ObjectVal({{v.Name, value}}));
  ctx.functions = validationEngine.Functions();
  ctx.run = run_;
  phcl::Diagnostics diags;
  cty::Value result = phcl::Evaluate(*rule.Condition, &ctx, diags);
  if (diags.HasErrors()) {
    return Error::Format("failed to evaluate validation rule {} for variable {}: {}", number, v.Name, diags.Text());
  }
  // The type check comes first, so a non-bool result gets the type message rather than the rule's
  // error_message.
  if (result.type() != cty::Type::Bool()) {
    return Error::Format("validation rule {} for variable {} must return a boolean, got {}", number, v.Name,
                         result.type().FriendlyName());
  }
  // An unknown or null bool counts as a failed rule and reports its error_message.
  if (result.IsKnown() && !result.IsNull() && result.AsBool()) return Error();
  return Error::Format("validation failed for variable {}: {}", v.Name, rule.ErrorMessage);
}

Error VariableManager::ValidateAllVariables() {
  for (const auto& [name, _] : variables) {
    // The run is checked before each variable, so cancellation stops the loop between variables;
    // variables are visited in name order.
    if (run_ && run_->Done()) return Error::Wrap(run_->Err(), "failed to validate variables");
    if (auto err = ValidateVariable(name)) return err;
  }
  return Error();
}

Error VariableManager::FinalizeVariables() {
  for (auto& [name, v] : variables) {
    if (values.contains(name)) continue;
    // A nullable variable with only a null default is left without a value here instead of
    // failing.
    if (v.DefaultValue && !v.DefaultValue->IsNull()) {
      offer(v, *v.DefaultValue, VariableSource::Default);
    } else if (!v.Nullable) {
      return Error::New(RequiredVariableMessage(name));
    }
  }
  return Error();
}

EvalContext VariableManager::GetEvaluationContext() const {
  EvalContext ctx = NewTableContext();
  // Every value in force becomes an attribute of the `var` object.
  cty::Value::Entries entries(values.begin(), values.end());
  ctx.SetVariable("var", cty::Value::ObjectVal(std::move(entries)));
  ctx.run = run_;
  return ctx;
}

// ---- messages ----------------------------------------------------------------

bool isStringSimilar(std::string_view declared, std::string_view given) {
  // An exact match is not a misspelling.
  if (declared == given) return false;
  // A shared two-character start is enough, e.g. "region" and "regoin".
  if (declared.size() >= 2 && given.size() >= 2 && declared.substr(0, 2) == given.substr(0, 2)) return true;
  std::size_t diff = declared.size() > given.size() ? declared.size() - given.size() : given.size() - declared.size();
  // Lengths are compared in bytes; names more than two bytes apart in length, or of two bytes or
  // fewer, are never similar.
  if (diff > 2 || declared.size() <= 2 || given.size() <= 2) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < declared.size();) {
    // Steps by one sequence as ValidSequenceLength reports it, or by one byte when it reports
    // zero, and counts pieces of `declared` that occur anywhere in `given`.
    std::size_t len = cty::ValidSequenceLength(declared.substr(i));
    if (len == 0) len = 1;
    if (given.find(declared.substr(i, len)) != std::string_view::npos) ++count;
    i += len;
  }
  // E.g. "name" against "nmae": all four letters occur, and 4 >= 4/2, so they are similar.
  return count >= std::min(declared.size(), given.size()) / 2;
}

std::vector<std::string> VariableManager::findSimilarVariableNames(const std::string& name) const {
  std::vector<std::string> similar;
  for (const auto& [declared, _] : variables) {
    // At most three suggestions are kept, in name order.
    if (similar.size() == 3) break;
    if (isStringSimilar(declared, name)) similar.push_back(declared);
  }
  return similar;
}

Error VariableManager::validateOffered(const Variable& v, const cty::Value& value, VariableSource source) const {
  // Sensitivity is checked before the source, so a sensitive variable's value stays out of
  // messages whatever its source.
  if (v.Sensitive) {
    return converter.ValidateHiddenValue(value, v.TypeConstraint.get(),
                                         fmt::format("value of sensitive variable {}", v.Name));
  }
  // The environment is where secrets are commonly kept: its value is not
  // repeated in a message either.
  if (source == VariableSource::Environment) {
    return converter.ValidateHiddenValue(value, v.TypeConstraint.get(),
                                         fmt::format("the environment's value of variable {}", v.Name));
  }
  return converter.ValidateValue(value, v.TypeConstraint.get());
}

Error VariableManager::notDeclared(const std::string& name) const {
  std::vector<std::string> available;
  for (const auto& [declared, _] : variables) available.push_back(declared);
  // Names are joined by spaces inside brackets, e.g. "[name region]".
  auto list = [](const std::vector<std::string>& names) { return "[" + base::Join(names, " ") + "]"; };
  auto similar = findSimilarVariableNames(name);
  if (similar.empty()) {
    return Error::Format("variable '{}' is not declared. Available variables: {}", name, list(available));
  }
  return Error::Format("variable '{}' is not declared. Did you mean one of: {}? Available variables: {}", name,
                       list(similar), list(available));
}

}  // namespace quodra::hcl
