/*
 * Validates a desired state before planning. Table, view and index records are each checked for a
 * repeated Name, then views for an empty query and indexes for a missing table or columns, and the
 * first failure is returned.
 */
#include "plan/database_state.h"

#include <set>

#include "base/result.h"

namespace quodra::plan {

namespace {

template <typename Map>
base::Error CheckDuplicateNames(const Map& records, std::string_view kind) {
  std::set<std::string_view> seen;
  for (const auto& [key, record] : records) {
    // Record Names are compared, not map keys: keys "a" and "b" whose records both carry Name "x"
    // fail here.
    if (!seen.insert(record.Name).second) {
      return base::Error::Format("duplicate {} name: {}", kind, record.Name);
    }
  }
  return {};
}

}  // namespace

base::Error ValidateDatabaseState(const DatabaseState& state) {
  QUODRA_RETURN_IF_ERROR(CheckDuplicateNames(state.Tables, "table"));
  QUODRA_RETURN_IF_ERROR(CheckDuplicateNames(state.Views, "view"));
  QUODRA_RETURN_IF_ERROR(CheckDuplicateNames(state.Indexes, "index"));
  for (const auto& [name, view] : state.Views) {
    if (view.Definition.empty()) return base::Error::Format("view {} has no definition", name);
  }
  for (const auto& [name, index] : state.Indexes) {
    if (index.Table.empty()) return base::Error::Format("index {} has no table", name);
    if (index.Columns.empty()) return base::Error::Format("index {} has no columns", name);
  }
  return {};
}

}  // namespace quodra::plan
