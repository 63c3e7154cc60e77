// Reading the records of the governance document for the reports: records
// of one kind in name order, one record by name, a recorded value as text,
// and the line printed when a section's source holds nothing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/value.h"
#include "state/governance_state.h"

namespace quodra::cli::governance {

inline constexpr char kNotRecorded[] = "not recorded";

// The records of one kind in name order, null entries left out.
template <typename T>
std::vector<const T*> records(const state::OptRecordMap<T>& map) {
  std::vector<const T*> out;
  if (!map) return out;
  for (const auto& [name, record] : *map) {
    if (record) out.push_back(record.get());
  }
  return out;
}

// The record named `name`; null when none (or a null entry) is recorded.
template <typename T>
const T* findRecord(const state::OptRecordMap<T>& map, const std::string& name) {
  if (!map) return nullptr;
  auto it = map->find(name);
  return it == map->end() ? nullptr : it->second.get();
}

// Strings as they are, anything else in its JSON form.
std::string valueText(const base::Value& v);

// "• key: value" per entry, or the line `none` when there are none.
void printEntries(std::ostream& out, const state::OptAnyMap& entries, const char* none);

// "No KIND recorded: the governance document holds none".
void printNoneRecorded(std::ostream& out, const char* kind);

}  // namespace quodra::cli::governance
