// What `state list` and `state show` print of a state document.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "state/state.h"

namespace quodra::state {

// How `state list` renders: "json" the envelope, "yaml" the address list,
// any other value (compared exactly) the text listing.
enum class ListFormat { kText, kAddresses, kJSON };
ListFormat ParseListFormat(std::string_view format);

struct ListOptions {
  ListFormat Format = ListFormat::kText;
  std::string SchemaVersion = "v0.1";
  bool Explain = false;
  base::Time Now;  // the envelope's timestamp
};

// Writes the listing of `state` to `out`.
void WriteStateList(const State& state, const ListOptions& options, std::ostream& out);

// `t` as "YYYY-MM-DD HH:MM:SS" in its own zone.
std::string FormatDateTime(const base::Time& t);

// The status a listing shows for `resource`: its first instance's, "ready"
// when it has none or that is empty.
std::string ListedStatus(const ResourceState& resource);

// The whole document (`address` empty) or the first resource whose address
// equals `address` exactly, as JSON with two-space indentation and a final
// line break. Errors: "resource ADDRESS not found in state"; a failed write.
base::Error WriteStateShow(const State& state, const std::string& address, std::ostream& out);

}  // namespace quodra::state
