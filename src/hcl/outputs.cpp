/*
 * Reads the output blocks of configuration files into a map keyed by name, then evaluates them in
 * reference order. ParseOutputs takes the shared parse of the text from the process-wide cache and
 * passes each top-level "output" block to parseOutputBlock. That method decodes the attributes and
 * records the references of the value expression, both on the Output and in the dependencies map.
 * EvaluateOutputs orders the names by those references and evaluates each expression, keeping a
 * value or an error per output. GetEvaluationContext then exposes only the successful values, so
 * parsing must come before evaluation.
 */
#include "hcl/outputs.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "hcl/decode.h"
#include "hcl/parse_cache.h"
#include "log/logger.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;

Error OutputManager::ParseOutputs(const std::string& path, const std::string& content) {
  log::Debug(fmt::format("Parsing outputs from file: {}", path));
  // Returns the earlier tree when this path was parsed before with identical bytes, so the other
  // managers reading the same file share one parse.
  auto parsed = ParseCached(content, path);
  if (parsed->diags.HasErrors()) return Error::Format("failed to parse HCL: {}", parsed->diags.Text());
  const auto& file = parsed->file;
  for (const phcl::Block& block : file->body().blocks) {
    if (block.type != "output") continue;
    phcl::ContentBlock cb;
    cb.type = block.type;
    cb.labels.assign(block.labels.begin(), block.labels.end());
    cb.body = phcl::BodyView(file, block.body);
    cb.defRange = block.DefRange();
    // The first bad block stops the loop; outputs registered from earlier blocks of this file stay
    // in both maps.
    if (auto err = parseOutputBlock(path, cb)) return Error::Wrap(err, "failed to parse output block");
  }
  return Error();
}

Error OutputManager::parseOutputBlock(const std::string& path, const phcl::ContentBlock& block) {
  // For example, `output "a" "b"` gives a count of 2 and fails here before anything is registered.
  if (block.labels.size() != 1) {
    return Error::Format("output block must have exactly 1 label (name), got {}", block.labels.size());
  }
  Output out;
  out.Name = std::string(block.labels[0]);
  out.SourceLocation = path;
  log::Debug(fmt::format("Parsing output: {}", out.Name));
  // Checked before decoding so a missing value gives this named message rather than a schema
  // diagnostic; it also guarantees that Value is set when it is dereferenced below.
  if (block.body.syntax().FindAttribute("value") == nullptr) {
    return Error::Format("output {}: value is required", out.Name);
  }

  // Built once. No nested block types are declared, so Content reports any nested block or unknown
  // attribute into diags.
  static const phcl::BodySchema kSchema{
      {{"value", true}, {"description", false}, {"sensitive", false}, {"depends_on", false}}, {}};
  phcl::Diagnostics diags;
  auto content = block.body.Content(kSchema, diags);
  for (const auto& attr : content.attributes) {
    if (attr.name == "value") {
      // Kept unevaluated; it is evaluated only later, in dependency order, once the outputs it
      // reads have values.
      out.Value = attr.expr;
    } else if (attr.name == "description") {
      // With a null context only literal values decode; a failure adds a diagnostic and leaves the
      // field at its default.
      if (auto v = DecodeString(attr, nullptr, diags)) out.Description = *v;
    } else if (attr.name == "sensitive") {
      if (auto v = DecodeBool(attr, nullptr, diags)) out.Sensitive = *v;
    } else if (attr.name == "depends_on") {
      if (auto v = DecodeStringList(attr, nullptr, diags)) out.DependsOn = *v;
    }
  }
  // All decode errors are gathered first and reported together; on failure the output is not
  // registered.
  if (diags.HasErrors()) return Error::Format("failed to decode output block: {}", diags.Text());

  out.Dependencies = ReferenceStrings(*out.Value);
  // The ordering reads only this map; a redeclared name replaces both its entry here and its
  // Output.
  dependencies[out.Name] = out.Dependencies;
  // The name is copied because `out` is moved into the map on the next line.
  std::string name = out.Name;
  outputs.insert_or_assign(name, std::move(out));
  log::Debug(fmt::format("Successfully registered output: {}", name));
  return Error();
}

Result<std::vector<std::string>> OutputManager::resolveDependencyOrder() const {
  return OrderByReferences(dependencies, "output", 1, false, "output");
}

Error OutputManager::EvaluateOutputs(const EvalContext* caller) {
  log::Debug("Evaluating all outputs");
  auto order = resolveDependencyOrder();
  if (!order.ok()) return Error::Wrap(order.error(), "failed to resolve dependency order");
  sortedOrder = std::move(order).value();

  EvalContext ctx = NewStageContext(caller, "output");
  StageValues evaluated("output");
  std::vector<std::string> failures;
  for (const auto& name : sortedOrder) {
    auto it = outputs.find(name);
    // Names in the order that have no declared output are passed over.
    if (it == outputs.end()) continue;
    Output& output = it->second;
    // Checked before and after evaluation, so a run that ends mid-way reports the run's error
    // rather than evaluation diagnostics.
    if (auto err = StageStopped(ctx, "output", name)) return err;
    log::Debug(fmt::format("Evaluating output: {}", name));
    ctx.SetVariable("output", evaluated.RootFor(output.Dependencies));
    phcl::Diagnostics diags;
    cty::Value value = phcl::Evaluate(*output.Value, &ctx, diags);
    if (auto err = StageStopped(ctx, "output", name)) return err;
    // A failed output is not added to `evaluated`, so an output that reads it fails in turn, while
    // the loop goes on with the rest.
    if (diags.HasErrors()) {
      output.EvaluatedValue.reset();
      output.EvaluationError = fmt::format("failed to evaluate output {}: {}", name, diags.Text());
      failures.push_back(output.EvaluationError);
      continue;
    }
    // Copied into the output before being moved into the stage values.
    output.EvaluatedValue = value;
    output.EvaluationError.clear();
    evaluated.Add(name, std::move(value));
    log::Debug(fmt::format("Successfully evaluated output {}", name));
  }
  if (!failures.empty()) {
    return Error::Coded(kOutputEvaluationFailed, base::Join(failures, "\n"));
  }
  return Error();
}

EvalContext OutputManager::GetEvaluationContext() const {
  EvalContext ctx = NewTableContext();
  cty::Value::Entries values;
  for (const auto& [name, out] : outputs) {
    // Failed outputs (value reset) and null values are left out, so `output.x` is absent from the
    // object rather than null.
    if (out.EvaluatedValue && !out.EvaluatedValue->IsNull()) values.emplace_back(name, *out.EvaluatedValue);
  }
  ctx.SetVariable("output", cty::Value::ObjectVal(std::move(values)));
  return ctx;
}

}  // namespace quodra::hcl
