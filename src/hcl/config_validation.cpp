/*
 * Runs the syntax, references and providers checks on one configuration file. The text is read and
 * parsed through the cache, and error diagnostics become syntax problems. Only a clean parse goes
 * on: DeclaredNames gathers what the file declares, and one ReferenceChecker, built over those
 * names and a fresh function registry, serves both the references and the providers checks.
 * Finished turns each problem list into a check, sorted by line and failed when non-empty.
 */
#include "hcl/config_validation.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "hcl/functions/registry.h"
#include "hcl/locals.h"
#include "hcl/parse_cache.h"
#include "platform/cty/value.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/traversal.h"

namespace quodra::hcl {

namespace {

namespace cty = platform::cty;
namespace phcl = platform::hcl;

std::uint32_t LineOf(const phcl::Range& r) { return r.start.line; }

// What the file declares, by the names references use.
struct Declared {
  // The transparent comparator lets `find` take a string_view from a traversal without building a
  // std::string.
  std::set<std::string, std::less<>> variables, locals, modules, outputs;
  std::set<std::string, std::less<>> data;       // "T.N"
  std::set<std::string, std::less<>> resources;  // "T.N" of resource and create blocks
};

// The name a reference step gives: an attribute, or a constant string key.
std::string_view StepName(const phcl::TraversalStep& step) {
  if (step.kind == phcl::StepKind::kAttr) return step.name;
  // An index step counts only with a constant string key, as in var["x"]; a numeric or computed
  // key gives no name.
  if (step.kind == phcl::StepKind::kIndex && step.key().kind == phcl::LiteralKind::kString) return step.name;
  // An empty name never matches a declared set, so the reference is reported.
  return {};
}

class ReferenceChecker {
 public:
  ReferenceChecker(std::string file, const Declared& declared, const functions::Registry& functions)
      : file_(std::move(file)), declared_(declared), functions_(functions) {}

  // Adds a problem for each reference of `e` that names nothing declared
  // and each call of a function the table does not hold.
  void Expression(const phcl::Expression& e, std::vector<ConfigProblem>& problems) const {
    for (const phcl::Traversal& t : phcl::Variables(e)) {
      if (auto message = Undeclared(t)) {
        problems.push_back({file_, LineOf(phcl::TraversalRange(t)), std::move(*message)});
      }
    }
    for (const phcl::FunctionCallExpr* call : phcl::FunctionCalls(e)) {
      if (!functions_.HasFunction(call->name)) {
        problems.push_back({file_, LineOf(call->NameRange()),
                            fmt::format("call to unknown function \"{}\"", std::string_view(call->name))});
      }
    }
  }

  // Every attribute of `body` and of the blocks nested in it.
  void Body(const phcl::Body& body, std::vector<ConfigProblem>& problems) const {
    for (const phcl::Attribute& a : body.attributes) Expression(*a.expr, problems);
    for (const phcl::Block& b : body.blocks) Body(*b.body, problems);
  }

 private:
  std::optional<std::string> Undeclared(const phcl::Traversal& t) const {
    // Each traversal from phcl::Variables has at least its root step.
    const std::string_view root = t[0].name;
    const std::string_view first = t.size() > 1 ? StepName(t[1]) : std::string_view();
    const std::string_view second = t.size() > 2 ? StepName(t[2]) : std::string_view();
    auto among = [](const auto& names, std::string_view name) { return names.find(name) != names.end(); };
    auto named = [&](std::string_view what, const auto& names) -> std::optional<std::string> {
      if (!first.empty() && among(names, first)) return std::nullopt;
      // The message shows at most the first two steps: var.db.host is reported as "var.db".
      return fmt::format("reference to undeclared {} \"{}\"", what, phcl::TraversalToString(t.first(std::min<std::size_t>(t.size(), 2))));
    };
    if (root == "var") return named("variable", declared_.variables);
    if (root == "local") return named("local value", declared_.locals);
    if (root == "module") return named("module", declared_.modules);
    if (root == "output") return named("output", declared_.outputs);
    if (root == "data") {
      // With a missing step the address is incomplete, e.g. "foo.", and only the message uses it.
      const std::string address = fmt::format("{}.{}", first, second);
      if (!first.empty() && !second.empty() && among(declared_.data, address)) return std::nullopt;
      return fmt::format("reference to undeclared data source \"data.{}\"", address);
    }
    // Every other root is taken as a resource type: postgres_table.users must match a two-label
    // resource or create block.
    const std::string address = fmt::format("{}.{}", root, first);
    if (!first.empty() && among(declared_.resources, address)) return std::nullopt;
    return fmt::format("reference to undeclared resource \"{}\"", address);
  }

  std::string file_;
  // Both references are held by reference, so the Declared and the Registry must outlive the
  // checker; ValidateConfigFile keeps all three in one scope.
  const Declared& declared_;
  const functions::Registry& functions_;
};

Declared DeclaredNames(const std::string& path, const std::string& text, const phcl::File& file,
                       std::vector<ConfigProblem>& problems) {
  Declared d;
  for (const phcl::Block& b : file.body().blocks) {
    const auto& labels = b.labels;
    const std::string first = labels.size() > 0 ? std::string(labels[0]) : std::string();
    // Variable, module and output blocks are declared only with exactly one label; other label
    // counts declare nothing.
    if (b.type == "variable" && labels.size() == 1) d.variables.insert(first);
    if (b.type == "module" && labels.size() == 1) d.modules.insert(first);
    if (b.type == "output" && labels.size() == 1) d.outputs.insert(first);
    // Two-label blocks give a "type.name" address: data blocks to `data`, resource and create
    // blocks to `resources`.
    if (labels.size() == 2) {
      const std::string address = fmt::format("{}.{}", labels[0], labels[1]);
      if (b.type == "data") d.data.insert(address);
      if (b.type == "resource" || b.type == "create") d.resources.insert(address);
    }
  }
  // The locals as the locals stage reads them.
  LocalsManager locals;
  // The locals are parsed from the raw text the same way the locals stage parses them. A failure
  // is placed at the `locals` attribute's line, or at 0 when none is found.
  if (auto err = locals.ParseLocals(path, text)) {
    const phcl::Attribute* attribute = file.body().FindAttribute("locals");
    problems.push_back({path, attribute ? LineOf(attribute->range) : 0, err.message()});
  }
  // Whatever locals the manager holds are declared, even after a parse error.
  for (const auto& [name, local] : locals.Locals()) d.locals.insert(name);
  return d;
}

ConfigCheck Finished(std::vector<ConfigProblem> problems) {
  // The sort is stable, so problems on the same line keep the order they were found in, with
  // declaration problems first.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) { return a.Line < b.Line; });
  ConfigCheck check;
  check.Outcome = problems.empty() ? CheckOutcome::kPassed : CheckOutcome::kFailed;
  check.Problems = std::move(problems);
  return check;
}

ConfigCheck CheckReferences(const phcl::File& file, const ReferenceChecker& refs,
                            std::vector<ConfigProblem> problems) {
  for (const phcl::Attribute& a : file.body().attributes) {
    // Of the top-level attributes, only `locals` is checked.
    if (a.name == "locals") refs.Expression(*a.expr, problems);
  }
  for (const phcl::Block& b : file.body().blocks) {
    if (b.type == "variable") {
      // In a variable block only directly nested validation blocks are checked.
      for (const phcl::Block& rule : b.body->blocks) {
        if (rule.type == "validation") refs.Body(*rule.body, problems);
      }
    } else if (b.type == "output" || b.type == "module" || b.type == "provider" || b.type == "resource" ||
               b.type == "create") {
      refs.Body(*b.body, problems);
    }
  }
  return Finished(std::move(problems));
}

// The kind rule of one connection attribute written as a literal; empty
// when the value is of its kind.
std::string KindProblem(std::string_view name, const cty::Value& v) {
  // A null value passes every kind rule.
  if (v.IsNull()) return {};
  if (name == "port") {
    std::optional<std::int64_t> port;
    if (v.type() == cty::Type::Number()) port = v.AsNumber().AsInt64();
    // 5432 passes; 0, 70000 and the text "5432" fail, the last because only Number values are
    // read.
    if (!port || *port < 1 || *port > 65535) return "must be a whole number from 1 to 65535";
    return {};
  }
  // Every other connection attribute must be a string, so sslmode = true fails.
  return v.type() == cty::Type::String() ? std::string() : "must be a text";
}

ConfigCheck CheckProviders(const std::string& path, const phcl::File& file, const ReferenceChecker& refs) {
  std::vector<ConfigProblem> problems;
  const phcl::Block* provider = nullptr;
  // Only the first provider block is checked.
  for (const phcl::Block& b : file.body().blocks) {
    if (b.type == "provider") {
      provider = &b;
      break;
    }
  }
  if (provider == nullptr) {
    problems.push_back({path, 0, "no provider block found"});
    return Finished(std::move(problems));
  }
  // Without labels the type is empty and messages read provider "".
  const std::string type = provider->labels.empty() ? std::string() : std::string(provider->labels[0]);
  static constexpr std::string_view kConnection[] = {"host", "port", "database", "username", "password",
                                                     "sslmode"};
  for (const phcl::Attribute& a : provider->body->attributes) {
    // Attributes outside the connection list are ignored.
    if (std::find(std::begin(kConnection), std::end(kConnection), a.name) == std::end(kConnection)) continue;
    const auto where = LineOf(a.range);
    // Any reference or call makes the attribute an expression rather than a literal.
    if (!phcl::Variables(*a.expr).empty() || !phcl::FunctionCalls(*a.expr).empty()) {
      // An expression: its value is known only with the variables, but
      // what it reads must exist.
      std::vector<ConfigProblem> unknown;
      // Problems are gathered apart so that each message can be prefixed with the attribute and
      // the provider before it is kept.
      refs.Expression(*a.expr, unknown);
      for (auto& p : unknown) {
        p.Message = fmt::format("attribute {} of provider \"{}\": {}", std::string_view(a.name), type, p.Message);
        problems.push_back(std::move(p));
      }
      continue;
    }
    phcl::Diagnostics diags;
    // A literal has no references, so it is evaluated without a context.
    cty::Value v = phcl::Evaluate(*a.expr, nullptr, diags);
    // An evaluation error is reported instead of the kind rule.
    std::string problem = diags.HasErrors() ? "does not evaluate: " + diags.Text() : KindProblem(a.name, v);
    if (!problem.empty()) {
      problems.push_back(
          {path, where, fmt::format("attribute {} of provider \"{}\" {}", std::string_view(a.name), type, problem)});
    }
  }
  return Finished(std::move(problems));
}

// A default ConfigCheck is kNotRun with no problems.
ConfigCheck NotRun() { return ConfigCheck{}; }

}  // namespace

bool ConfigChecks::AllPassed() const {
  // Absent checks are skipped, but kNotRun counts as not passed. With Syntax off, a file that does
  // not parse still fails through its kNotRun references check.
  for (const auto* check : {&Syntax, &References, &Providers}) {
    if (check->has_value() && (*check)->Outcome != CheckOutcome::kPassed) return false;
  }
  return true;
}

ConfigChecks ValidateConfigFile(const std::string& path, const ConfigCheckOptions& options) {
  ConfigChecks checks;
  auto text = ReadFileCached(path);
  std::shared_ptr<const phcl::ParsedFile> parsed;
  std::vector<ConfigProblem> syntax;
  if (!text.ok()) {
    syntax.push_back({path, 0, text.error().message()});
  } else {
    parsed = ParseCached(*text, path);
    for (const phcl::Diagnostic& d : parsed->diags) {
      // Warnings are not problems.
      if (d.severity != phcl::Severity::kError) continue;
      std::string message = d.summary;
      if (!d.detail.empty()) message += "; " + d.detail;
      // The problem line is the start line of the diagnostic's subject, or 0 without one.
      syntax.push_back({path, d.subject ? LineOf(*d.subject) : 0, std::move(message)});
    }
  }
  // This is taken before `syntax` is moved into Finished.
  const bool parses = syntax.empty();
  if (options.Syntax) checks.Syntax = Finished(std::move(syntax));
  // Returning here keeps `parsed`, which is null after a read error, from being dereferenced.
  if (!parses) {
    if (options.References) checks.References = NotRun();
    if (options.Providers) checks.Providers = NotRun();
    return checks;
  }

  const phcl::File& file = *parsed->file;
  std::vector<ConfigProblem> declarationProblems;
  const Declared declared = DeclaredNames(path, *text, file, declarationProblems);
  // Each validation builds its own registry to answer HasFunction.
  const functions::Registry functions = functions::NewRegistry();
  const ReferenceChecker refs(path, declared, functions);
  // Locals parse problems reach the result only through the references check; with References off
  // they are dropped.
  if (options.References) checks.References = CheckReferences(file, refs, std::move(declarationProblems));
  if (options.Providers) checks.Providers = CheckProviders(path, file, refs);
  return checks;
}

}  // namespace quodra::hcl
