/*
 * Builds the `providers quodra` and `state quodra` command groups. Six of their subcommands are
 * refusing views that return a fixed error whatever flags or arguments they get. The two
 * `implementations` views are the only ones that write output, and they always render an empty
 * record list: either a table with just its header rows or JSON with a count of 0 and a null list.
 * Both record types share seven string fields, so the templated CommonJSON, WriteTable and
 * WriteJSONList serve both, and a RecordJSON overload adds each type's extra fields. Each writer
 * flushes and turns a failed stream into an error.
 */
#include "cli/shared/quodra_views.h"

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/tabwriter.h"
#include "base/value.h"

namespace quodra::cli::shared {

using platform::cli::Command;

namespace {

// One implementation as `providers quodra implementations` lists it.
struct ImplementationDisplay {
  // Both record types have these seven fields under the same names, which is what lets the
  // templates use either type.
  std::string key, name, data_object, target_provider, resource_name, schema_name, status;
  // Kept as a generic value and converted with base::ToJSON only when JSON is written. The table
  // never shows it.
  base::Value created_at;
};

// One implementation as `state quodra implementations` lists it.
struct DetailedImplementationState {
  std::string key, name, data_object, target_provider, resource_name, schema_name, status;
  // Wrapped in a base::Value when it is written, so ToJSON can convert the map. It appears only in
  // JSON output.
  base::Value::Map options;
  base::Value created_at, updated_at;
};

// ordered_json keeps insertion order, so every record's JSON starts key, name, data_object,
// target_provider, resource_name, schema_name, status. The RecordJSON overloads then append their
// own fields.
template <typename Record>
nlohmann::ordered_json CommonJSON(const Record& r) {
  nlohmann::ordered_json j;
  j["key"] = r.key;
  j["name"] = r.name;
  j["data_object"] = r.data_object;
  j["target_provider"] = r.target_provider;
  j["resource_name"] = r.resource_name;
  j["schema_name"] = r.schema_name;
  j["status"] = r.status;
  return j;
}

// Chosen by overload resolution from inside WriteJSONList, according to the record type.
nlohmann::ordered_json RecordJSON(const ImplementationDisplay& r) {
  auto j = CommonJSON(r);
  j["created_at"] = base::ToJSON(r.created_at);
  return j;
}

nlohmann::ordered_json RecordJSON(const DetailedImplementationState& r) {
  auto j = CommonJSON(r);
  // For the detailed record, options comes first among the extra fields, followed by created_at
  // and updated_at.
  j["options"] = base::ToJSON(base::Value(r.options));
  j["created_at"] = base::ToJSON(r.created_at);
  j["updated_at"] = base::ToJSON(r.updated_at);
  return j;
}

// Flushes and turns a failed stream into an error, giving each writer the same result.
base::Error Written(std::ostream& out) {
  out.flush();
  if (!out) return base::Error::New("failed to write output");
  return {};
}

// Shows six columns and leaves out key, options and the timestamps. The two header rows are always
// written, so an empty list prints just those lines.
template <typename Record>
base::Error WriteTable(std::ostream& out, const std::vector<Record>& records) {
  base::TabWriter w(out, 0, 0, 2, ' ');
  w.Write("NAME\tDATA_OBJECT\tPROVIDER\tRESOURCE\tSCHEMA\tSTATUS\n");
  w.Write("----\t-----------\t--------\t--------\t------\t------\n");
  for (const auto& r : records) {
    w.Write(r.name + "\t" + r.data_object + "\t" + r.target_provider + "\t" + r.resource_name +
            "\t" + r.schema_name + "\t" + r.status + "\n");
  }
  // The writer is flushed before the stream check, so the check covers everything it emitted.
  w.Flush();
  return Written(out);
}

// {"count": N, "implementations": [...]}, the list null when empty.
template <typename Record>
base::Error WriteJSONList(std::ostream& out, const std::vector<Record>& records) {
  nlohmann::ordered_json doc;
  // count is set before the list, so it comes first in the ordered output.
  doc["count"] = records.size();
  doc["implementations"] = nullptr;
  // push_back on a null json turns it into an array. So zero records leave null, while one record
  // gives a one-element array.
  for (const auto& r : records) doc["implementations"].push_back(RecordJSON(r));
  // A newline follows the document, so the output ends with a line break.
  out << base::WriteJSON(doc, 2) << "\n";
  return Written(out);
}

// These four wrappers fix the record type for each view. They only pick which template instance
// runs.
base::Error outputImplementationsTable(std::ostream& out,
                                       const std::vector<ImplementationDisplay>& records) {
  return WriteTable(out, records);
}
base::Error outputImplementationsJSON(std::ostream& out,
                                      const std::vector<ImplementationDisplay>& records) {
  return WriteJSONList(out, records);
}
base::Error outputDetailedImplementationsTable(
    std::ostream& out, const std::vector<DetailedImplementationState>& records) {
  return WriteTable(out, records);
}
base::Error outputDetailedImplementationsJSON(
    std::ostream& out, const std::vector<DetailedImplementationState>& records) {
  return WriteJSONList(out, records);
}

// A view under one of the groups, with the --output flag every view has.
std::unique_ptr<Command> NewView(std::string use, std::string shortHelp, std::string longHelp) {
  auto cmd = std::make_unique<Command>(std::move(use));
  cmd->Short = std::move(shortHelp);
  cmd->Long = std::move(longHelp);
  cmd->Args = platform::cli::ArbitraryArgs();
  cmd->Flags().StringVar(nullptr, "output", "o", "table", "Output format (table, json)");
  return cmd;
}

// A view that refuses with `message` whatever it is given.
std::unique_ptr<Command> NewRefusingView(std::string use, std::string shortHelp,
                                         std::string longHelp, std::string message) {
  // A refusing view still gets --output from NewView, so `-o json` is accepted and then ignored.
  auto cmd = NewView(std::move(use), std::move(shortHelp), std::move(longHelp));
  // `message` is captured by value, so the Run callback keeps its own copy.
  cmd->Run = [message](Command&, const std::vector<std::string>&) -> base::Error {
    return base::Error::New(message);
  };
  return cmd;
}

}  // namespace

// The logger is not used by any of these views.
std::unique_ptr<Command> NewQuodraProviderCommand(log::RunLogger* /*logger*/) {
  auto group = std::make_unique<Command>("quodra");
  group->Short = "Quodra provider management and inspection";
  group->Long =
      "Commands for managing and inspecting the Quodra governance provider.\n\n"
      "The Quodra provider handles governance resources like data objects, implementations,\n"
      "permission sets, encryption policies, and cross-provider data synchronization.\n\n"
      "Examples:\n"
      "  quodra providers quodra info\n"
      "  quodra providers quodra data-objects\n"
      "  quodra providers quodra implementations\n"
      "  quodra providers quodra resources";

  group->AddCommand(NewRefusingView(
      "info", "Show Quodra provider information and status",
      "Shows comprehensive information about the Quodra provider including:\n"
      "- Provider version and status\n"
      "- Number of managed resources by type\n"
      "- Configuration and capabilities\n"
      "- Health and connectivity status\n\n"
      "Examples:\n"
      "  quodra providers quodra info",
      "Quodra provider commands not yet implemented in RPC architecture"));

  auto dataObjects = NewRefusingView(
      "data-objects", "List all data objects managed by Quodra provider",
      "Lists all data objects defined in Quodra provider with their governance\n"
      "information including classification, compliance requirements, and encryption status.\n\n"
      "Examples:\n"
      "  quodra providers quodra data-objects --classification PII\n"
      "  quodra providers quodra data-objects --compliance GDPR\n"
      "  quodra providers quodra data-objects --encrypted",
      "Quodra provider data-objects command not yet implemented in RPC architecture");
  // These filters are parsed, but Run refuses whatever they hold.
  dataObjects->Flags().StringVar(nullptr, "classification", "", "", "Filter by classification");
  dataObjects->Flags().StringVar(nullptr, "compliance", "", "", "Filter by compliance framework");
  dataObjects->Flags().BoolVar(nullptr, "encrypted", "", false, "Show only encrypted data objects");
  group->AddCommand(std::move(dataObjects));

  auto implementations = NewView(
      "implementations", "List all data object implementations managed by Quodra provider",
      "Lists all data object implementations that map logical data objects\n"
      "to physical provider resources.\n\n"
      "Examples:\n"
      "  quodra providers quodra implementations --provider postgres\n"
      "  quodra providers quodra implementations --data-object customer");
  // None of these filters is read by Run, so they do not change the empty output.
  implementations->Flags().StringVar(nullptr, "provider", "", "", "Filter by target provider");
  implementations->Flags().StringVar(nullptr, "data-object", "", "", "Filter by data object");
  implementations->Flags().StringVar(nullptr, "status", "", "", "Filter by status");
  // Anything other than exactly "json" gets the table. For example, `-o yaml` or `-o JSON` both
  // print the table.
  implementations->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto format, c.GetString("output"));
    std::vector<ImplementationDisplay> none;
    if (format == "json") return outputImplementationsJSON(c.OutOrStdout(), none);
    return outputImplementationsTable(c.OutOrStdout(), none);
  };
  group->AddCommand(std::move(implementations));

  group->AddCommand(NewRefusingView(
      "resources", "Show all resources managed by Quodra provider",
      "Shows a comprehensive view of all resources managed by the Quodra provider\n"
      "including data objects, implementations, views, functions, and other governance "
      "resources.\n\n"
      "Examples:\n"
      "  quodra providers quodra resources",
      "Quodra provider resources command not yet implemented in RPC architecture"));
  return group;
}

std::unique_ptr<Command> NewQuodraStateCommand(log::RunLogger* /*logger*/) {
  // One message is shared by the three refusing state views. Each view builds its own string from
  // it.
  constexpr char kNotImplemented[] = "Quodra state command not yet implemented in RPC architecture";
  auto group = std::make_unique<Command>("quodra");
  group->Short = "Quodra governance state management";
  group->Long =
      "Commands for inspecting and managing the state of Quodra governance resources.\n\n"
      "The Quodra provider manages governance state including data objects, implementations,\n"
      "encryption policies, and compliance tracking across providers.\n\n"
      "Examples:\n"
      "  quodra state quodra list\n"
      "  quodra state quodra data-objects\n"
      "  quodra state quodra implementations\n"
      "  quodra state quodra drift";

  auto list = NewRefusingView(
      "list", "List all Quodra resources currently tracked in state",
      "Lists all Quodra governance resources currently managed in state\n"
      "including their current status, configuration, and last update information.\n\n"
      "Examples:\n"
      "  quodra state quodra list --resource-type data-objects",
      kNotImplemented);
  list->Flags().StringVar(nullptr, "resource-type", "", "",
                          "Filter by resource type (data-objects, implementations)");
  group->AddCommand(std::move(list));

  auto dataObjects = NewRefusingView(
      "data-objects", "Show detailed state of data objects",
      "Shows detailed governance state information for all data objects\n"
      "including column definitions, encryption status, compliance tracking, and version "
      "history.\n\n"
      "Examples:\n"
      "  quodra state quodra data-objects --show-columns",
      kNotImplemented);
  dataObjects->Flags().BoolVar(nullptr, "show-columns", "", false,
                               "Include detailed column information");
  group->AddCommand(std::move(dataObjects));

  auto implementations = NewView(
      "implementations", "Show detailed state of data object implementations",
      "Shows detailed implementation state for data object mappings to physical\n"
      "provider resources, including configuration, status, and deployment information.\n\n"
      "Examples:\n"
      "  quodra state quodra implementations --provider postgres");
  implementations->Flags().StringVar(nullptr, "provider", "", "", "Filter by target provider");
  // Same empty rendering as the provider view, but with the detailed record type, so JSON would
  // also carry options and updated_at.
  implementations->Run = [](Command& c, const std::vector<std::string>&) -> base::Error {
    QUODRA_ASSIGN_OR_RETURN(auto format, c.GetString("output"));
    std::vector<DetailedImplementationState> none;
    if (format == "json") return outputDetailedImplementationsJSON(c.OutOrStdout(), none);
    return outputDetailedImplementationsTable(c.OutOrStdout(), none);
  };
  group->AddCommand(std::move(implementations));

  group->AddCommand(NewRefusingView(
      "drift", "Check for governance policy drift",
      "Analyzes the current state of Quodra governance resources and detects\n"
      "any drift from the defined configuration, including:\n"
      "- Data object schema changes\n"
      "- Implementation configuration drift\n"
      "- Compliance policy violations\n"
      "- Encryption requirement changes\n\n"
      "This helps ensure governance policies are being enforced correctly.\n\n"
      "Examples:\n"
      "  quodra state quodra drift\n"
      "  quodra state quodra drift -o json",
      kNotImplemented));
  return group;
}

}  // namespace quodra::cli::shared
