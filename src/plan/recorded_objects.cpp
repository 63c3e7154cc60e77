/*
 * Rebuilds the current database state from the stored state. Each table, view or index resource
 * that this tool recorded is decoded from its first instance's attributes into a record marked
 * managed, keyed by the resource's name. Resources of other types are passed over without a word,
 * and unrecorded ones are skipped with a warning. The first decode failure ends the whole read, so
 * no partial state is returned.
 */
#include "plan/recorded_objects.h"

#include <string_view>

#include "plan/plan_json.h"
#include "state/manager.h"

namespace quodra::plan {

namespace {

// Decodes the attributes of `resource` into `record`, marked managed.
template <typename Record>
base::Result<Record> Decode(const state::ResourceState& resource) {
  const auto address = resource.Address();
  // Only the first instance is read; any further instances of the resource are ignored.
  if (resource.Instances.empty() || !resource.Instances.front().Attributes) {
    return base::Error::Format("failed to read recorded resource {}: no attributes", address);
  }
  Record record;
  if (auto err = FromValue(base::Value(*resource.Instances.front().Attributes), record)) {
    return base::Error::Wrapf(err, "failed to read recorded resource {}", address);
  }
  // This is set after decoding, so it overrides whatever the stored JSON held for that field.
  record.Managed = true;
  return record;
}

}  // namespace

bool IsRecorded(const state::ResourceState& resource) {
  return resource.Pattern == state::kPatternCreate || resource.QuodraManaged;
}

base::Result<DatabaseState> CurrentStateFromStored(const state::State& stored,
                                                   log::RunLogger& logger) {
  DatabaseState current;
  for (const auto& resource : stored.Resources) {
    const std::string_view type = resource.Type;
    if (type != kTableResourceType && type != kViewResourceType && type != kIndexResourceType) {
      continue;
    }
    if (!IsRecorded(resource)) {
      logger.Warn("Skipping resource not recorded by this tool",
                  {{"resource", resource.Address()}});
      continue;
    }
    if (type == kTableResourceType) {
      QUODRA_ASSIGN_OR_RETURN(TableState table, Decode<TableState>(resource));
      // Each index is read from its own resource, so only those resources fill current.Indexes.
      table.Indexes.clear();  // indexes are resources of their own
      // When two resources share a name, the later one in stored order replaces the earlier one.
      current.Tables.insert_or_assign(resource.Name, std::move(table));
    } else if (type == kViewResourceType) {
      QUODRA_ASSIGN_OR_RETURN(ViewState view, Decode<ViewState>(resource));
      current.Views.insert_or_assign(resource.Name, std::move(view));
    } else {
      QUODRA_ASSIGN_OR_RETURN(IndexState index, Decode<IndexState>(resource));
      current.Indexes.insert_or_assign(resource.Name, std::move(index));
    }
  }
  return current;
}

}  // namespace quodra::plan
