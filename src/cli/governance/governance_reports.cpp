// The objects and classifications reports over the governance document.
#include "cli/governance/governance_reports.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/governance/governance_records.h"

namespace quodra::cli::governance {

namespace {

constexpr char kPass[] = "✅ PASS";
constexpr char kFail[] = "❌ FAIL";
constexpr char kNotChecked[] = "➖ not checked";

// The implementations that name data object `name`.
std::vector<const state::ImplementationState*> implementationsOf(const state::GovernanceState& doc,
                                                                 const std::string& name) {
  std::vector<const state::ImplementationState*> out;
  // Walks every recorded implementation and matches the DataObject string exactly. The result
  // keeps the implementations' name order.
  for (const auto* impl : records(doc.Implementations)) {
    if (impl->DataObject == name) out.push_back(impl);
  }
  return out;
}

// An absent Columns list counts as zero, the same as an empty one.
std::size_t columnCount(const state::DataObjectState& object) {
  return object.Columns ? object.Columns->size() : 0;
}

// A check's verdict: not checked when there was nothing to check.
const char* verdict(bool checked, bool passed) {
  // For example, verdict(false, false) gives "not checked", verdict(true, false) gives FAIL, and
  // verdict(true, true) gives PASS.
  if (!checked) return kNotChecked;
  return passed ? kPass : kFail;
}

void printObjectList(std::ostream& out, const state::GovernanceState& doc) {
  fmt::print(out, "📋 DATA OBJECTS\n");
  const auto objects = records(doc.DataObjects);
  if (objects.empty()) {
    printNoneRecorded(out, "data objects");
    return;
  }
  for (const auto* object : objects) {
    std::vector<std::string> providers;
    // Providers are kept in implementation order, with empty names and duplicates dropped.
    // Implementations targeting postgres, kafka and postgres list "postgres, kafka".
    for (const auto* impl : implementationsOf(doc, object->Name)) {
      if (!impl->TargetProvider.empty() &&
          std::find(providers.begin(), providers.end(), impl->TargetProvider) == providers.end()) {
        providers.push_back(impl->TargetProvider);
      }
    }
    fmt::print(out, "• {} ({} columns)\n", object->Name, columnCount(*object));
    fmt::print(out, "  Classifications: {}\n",
               object->Classification.empty() ? kNotRecorded : object->Classification);
    fmt::print(out, "  Providers: {}\n", providers.empty() ? std::string(kNotRecorded) : base::Join(providers, ", "));
  }
}

// Creates ./templates under the current directory, then writes NAME.hcl there. `name` is used
// unchanged both in the path and in the template text.
base::Error writeTemplate(std::ostream& out, const std::string& name) {
  fmt::print(out, "📄 GENERATING TEMPLATE: {}\n", name);
  // The directory is made first so the write has somewhere to go. If the directory cannot be made,
  // no file is written and that error is returned.
  if (auto err = base::MakeDirs("./templates", 0755)) return err;
  const std::string path = "./templates/" + name + ".hcl";
  if (auto err = base::WriteFileAtomic(path, dataObjectTemplate(name), 0644)) return err;
  fmt::print(out, "✅ Template saved: {}\n", path);
  return {};
}

base::Error validateObject(std::ostream& out, const state::GovernanceState& doc, const std::string& name) {
  fmt::print(out, "✅ VALIDATING DATA OBJECT: {}\n", name);
  const auto* object = findRecord(doc.DataObjects, name);
  if (object == nullptr) return base::Error::Format("data object '{}' is not recorded", name);

  // Column checks run only when the object has columns. An object without any prints "not checked"
  // for them.
  const bool hasColumns = columnCount(*object) > 0;
  bool columnsValid = true;
  if (hasColumns) {
    for (const auto& column : *object->Columns) {
      // A column with an empty name or an empty type fails the column check. One bad column is
      // enough.
      if (column.Name.empty() || column.Type.empty()) columnsValid = false;
    }
  }
  const bool hasClassification = !object->Classification.empty();
  // A recorded classification name must also exist as a classification record. Naming one that is
  // not recorded fails the reference check.
  const bool classificationValid =
      hasClassification && findRecord(doc.Classifications, object->Classification) != nullptr;
  const auto impls = implementationsOf(doc, name);
  bool implsValid = true;
  for (const auto* impl : impls) {
    // Each implementation needs both a target provider and a resource name.
    if (impl->TargetProvider.empty() || impl->ResourceName.empty()) implsValid = false;
  }

  fmt::print(out, "• Column type validation: {}\n", verdict(hasColumns, columnsValid));
  fmt::print(out, "• Classification references: {}\n", verdict(hasClassification, classificationValid));
  fmt::print(out, "• Provider configuration: {}\n", verdict(!impls.empty(), implsValid));
  fmt::print(out, "• Compliance requirements: {}\n", kNotChecked);
  // `failed` mirrors the FAIL verdicts: a check that printed "not checked" can never fail. An
  // object with no columns, no classification and no implementations therefore passes, with every
  // line "not checked".
  const bool failed = (hasColumns && !columnsValid) || (hasClassification && !classificationValid) ||
                      (!impls.empty() && !implsValid);
  if (failed) return base::Error::Format("data object '{}' failed validation", name);
  fmt::print(out, "Data object '{}' is valid\n", name);
  return {};
}

// The encryption a classification's requirements record.
std::string encryptionText(const state::ClassificationState& c) {
  // Reads the "encryption" key of Requirements. true gives Encrypted, false gives No encryption,
  // and a non-empty string gives Encrypted. Anything else, including a missing key, null, an empty
  // string or a number, gives "encryption not recorded".
  const base::Value* v = nullptr;
  if (c.Requirements) {
    auto it = c.Requirements->find("encryption");
    if (it != c.Requirements->end()) v = &it->second;
  }
  if (v == nullptr || v->is_null()) return std::string("encryption ") + kNotRecorded;
  if (v->is_bool()) return v->as_bool() ? "🔐 Encrypted" : "❌ No encryption";
  if (v->is_string() && !v->as_string().empty()) return "🔐 Encrypted";
  return std::string("encryption ") + kNotRecorded;
}

void printClassificationList(std::ostream& out, const state::GovernanceState& doc) {
  fmt::print(out, "📋 AVAILABLE CLASSIFICATIONS\n");
  const auto classifications = records(doc.Classifications);
  if (classifications.empty()) {
    printNoneRecorded(out, "classifications");
    return;
  }
  for (const auto* c : classifications) {
    // Sums the column counts of data objects whose classification equals this name exactly. Each
    // object contributes all its columns to the one classification it records.
    std::size_t columns = 0;
    for (const auto* object : records(doc.DataObjects)) {
      if (object->Classification == c->Name) columns += columnCount(*object);
    }
    std::vector<std::string> frameworks;
    // Collects the regulations of encryption policies whose AppliesTo lists this classification.
    // Each regulation appears once, in policy name order. Policies without a regulation or an
    // AppliesTo list are skipped.
    for (const auto* policy : records(doc.EncryptionPolicies)) {
      if (policy->Regulation.empty() || !policy->AppliesTo) continue;
      const auto& applies = *policy->AppliesTo;
      if (std::find(applies.begin(), applies.end(), c->Name) == applies.end()) continue;
      if (std::find(frameworks.begin(), frameworks.end(), policy->Regulation) == frameworks.end()) {
        frameworks.push_back(policy->Regulation);
      }
    }
    fmt::print(out, "• {} ({} columns) - {}\n", c->Name, columns, encryptionText(*c));
    // The Frameworks line is left out entirely when no policy maps to this classification.
    if (!frameworks.empty()) fmt::print(out, "  Frameworks: {}\n", base::Join(frameworks, ", "));
  }
}

// `encryption` and `requirements` choose the sections. With neither set, only the header prints,
// and the report still fails if the classification is not recorded.
base::Error describeClassification(std::ostream& out, const state::GovernanceState& doc,
                                   const std::string& name, bool encryption, bool requirements) {
  fmt::print(out, "📖 CLASSIFICATION DETAILS: {}\n", name);
  const auto* c = findRecord(doc.Classifications, name);
  if (c == nullptr) return base::Error::Format("classification '{}' is not recorded", name);
  if (encryption) {
    fmt::print(out, "\n🔐 ENCRYPTION CONFIGURATION\n");
    printEntries(out, c->EncryptionConfig, "No encryption configuration recorded");
  }
  if (requirements) {
    fmt::print(out, "\n📋 COMPLIANCE REQUIREMENTS\n");
    printEntries(out, c->Requirements, "No requirements recorded");
  }
  return {};
}

}  // namespace

// Strings print without quotes, and other values print as JSON. For example, the number 3 prints 3
// and true prints true.
std::string valueText(const base::Value& v) {
  if (v.is_string()) return v.as_string();
  return base::WriteJSON(v);
}

void printEntries(std::ostream& out, const state::OptAnyMap& entries, const char* none) {
  // An absent map and an empty map both print only the `none` line.
  if (!entries || entries->empty()) {
    fmt::print(out, "{}\n", none);
    return;
  }
  for (const auto& [key, value] : *entries) fmt::print(out, "• {}: {}\n", key, valueText(value));
}

void printNoneRecorded(std::ostream& out, const char* kind) {
  fmt::print(out, "No {} recorded: the governance document holds none\n", kind);
}

// Builds the rule by appending "═" `ruleWidth` times under the title. For example, the objects
// report passes 20.
void printReportTitle(std::ostream& out, const std::string& title, int ruleWidth) {
  std::string rule;
  for (int i = 0; i < ruleWidth; ++i) rule += "═";
  fmt::print(out, "{}\n{}\n", title, rule);
}

// The first requested action wins. If both create and delete are set, only --create is named in
// the error. An empty value means the flag was not given.
base::Error refuseActions(const std::string& command, const std::vector<ActionFlag>& actions) {
  for (const auto& action : actions) {
    if (!action.value.empty()) {
      return base::Error::Format(
          "governance {} --{} is not supported: this command only reports; nothing was changed", command,
          action.name);
    }
  }
  return {};
}

std::string dataObjectTemplate(const std::string& name) {
  // `name` appears both as the resource label and as the name attribute. The columns and provider
  // config are fixed sample content.
  return "create \"quodra_data_object\" \"" + name + "\" {\n" +
         "  name = \"" + name + "\"\n"
         "  \n"
         "  column \"id\" {\n"
         "    type        = \"BIGINT\"\n"
         "    primary_key = true\n"
         "  }\n"
         "  \n"
         "  column \"name\" {\n"
         "    type            = \"VARCHAR(255)\"\n"
         "    classifications = [quodra_classification.public]\n"
         "  }\n"
         "  \n"
         "  config = {\n"
         "    postgres = {\n"
         "      schema = \"public\"\n"
         "    }\n"
         "    kafka = {\n"
         "      partitions = 3\n"
         "      replication_factor = 2\n"
         "    }\n"
         "  }\n"
         "}";
}

base::Error runGovernanceObjects(log::RunLogger* /*logger*/, std::ostream& out,
                                 const state::GovernanceState& doc, bool list,
                                 const std::string& create, const std::string& update,
                                 const std::string& del, const std::string& validate,
                                 const std::string& tmpl, const std::string& /*exportFormat*/,
                                 const std::string& import) {
  printReportTitle(out, "📦 QUODRA DATA OBJECTS", 20);
  // Refusals come before listing, template writing and validation. A refused flag therefore
  // produces no list and writes no file.
  if (auto err = refuseActions("objects", {{"create", create}, {"update", update}, {"delete", del},
                                           {"import", import}})) {
    return err;
  }
  if (list) printObjectList(out, doc);
  // The template is written before validation. If the write fails, validation is not run, and a
  // template that was written stays on disk even when validation then fails.
  if (!tmpl.empty()) {
    if (auto err = writeTemplate(out, tmpl)) return err;
  }
  // The validation outcome becomes the command's result.
  if (!validate.empty()) return validateObject(out, doc, validate);
  return {};
}

base::Error runGovernanceClassifications(log::RunLogger* /*logger*/, std::ostream& out,
                                         const state::GovernanceState& doc, bool list,
                                         const std::string& create, const std::string& describe,
                                         const std::string& update, const std::string& del,
                                         const std::vector<std::string>& /*frameworks*/,
                                         bool encryption, bool requirements) {
  printReportTitle(out, "🏷️ QUODRA CLASSIFICATIONS", 23);
  // As with objects, a refused create, update or delete fails before the list or description
  // prints.
  if (auto err = refuseActions("classifications", {{"create", create}, {"update", update}, {"delete", del}})) {
    return err;
  }
  if (list) printClassificationList(out, doc);
  // Describing comes last, and its outcome, including an unknown classification, is the command's
  // result.
  if (!describe.empty()) return describeClassification(out, doc, describe, encryption, requirements);
  return {};
}

}  // namespace quodra::cli::governance
