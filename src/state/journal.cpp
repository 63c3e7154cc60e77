#include "state/journal.h"

#include <algorithm>

#include "base/json.h"
#include "state/state_json.h"

namespace quodra::state {

namespace {

// A journal line is a state document in miniature: the serial and lineage
// of the document it applies to, the one resource, and the operation in its
// metadata, so that the resource's JSON form is exactly the document's.
constexpr char kOpKey[] = "journal_op";
constexpr char kOpUpsert[] = "upsert";
constexpr char kOpRemove[] = "remove";

bool SameAddress(const ResourceState& a, const ResourceState& b) {
  return a.Type == b.Type && a.Name == b.Name;
}

}  // namespace

void ApplyJournalEntry(State& state, JournalEntry entry) {
  auto& resources = state.Resources;
  ResourceState& r = entry.Resource;
  auto first = std::find_if(resources.begin(), resources.end(),
                            [&](const ResourceState& x) { return SameAddress(x, r); });
  if (entry.Op == JournalEntry::Kind::Remove) {
    resources.erase(std::remove_if(first, resources.end(),
                                   [&](const ResourceState& x) { return SameAddress(x, r); }),
                    resources.end());
    return;
  }
  if (first == resources.end()) {
    resources.push_back(std::move(r));
    return;
  }
  *first = std::move(r);
  resources.erase(std::remove_if(first + 1, resources.end(),
                                 [&](const ResourceState& x) { return SameAddress(x, *first); }),
                  resources.end());
}

std::string EncodeJournalEntry(const JournalEntry& entry) {
  // Written member by member (DecodeState leaves the members it does not
  // find as a new State has them), so that the resource is not copied.
  base::JsonStream out(-1);
  base::JsonWriter& w = out.writer();
  w.BeginObject();
  w.Key("serial");
  w.Int(entry.Serial);
  w.Key("lineage");
  w.String(entry.Lineage);
  w.Key("resources");
  w.BeginArray();
  if (entry.Op == JournalEntry::Kind::Upsert) {
    StreamResource(out, entry.Resource);
  } else {
    ResourceState address;
    address.Type = entry.Resource.Type;
    address.Name = entry.Resource.Name;
    StreamResource(out, address);
  }
  w.EndArray();
  w.Key("metadata");
  w.BeginObject();
  w.Key(kOpKey);
  w.String(entry.Op == JournalEntry::Kind::Upsert ? kOpUpsert : kOpRemove);
  w.EndObject();
  w.EndObject();
  return out.Take();
}

base::Result<JournalEntry> DecodeJournalEntry(std::string_view text) {
  QUODRA_ASSIGN_OR_RETURN(State line, DecodeState(text));
  const base::Value* op = nullptr;
  if (auto it = line.Metadata.find(kOpKey); it != line.Metadata.end()) op = &it->second;
  JournalEntry entry;
  if (op != nullptr && op->is_string() && op->as_string() == kOpUpsert) {
    entry.Op = JournalEntry::Kind::Upsert;
  } else if (op != nullptr && op->is_string() && op->as_string() == kOpRemove) {
    entry.Op = JournalEntry::Kind::Remove;
  } else {
    return base::Error::New("journal entry names no operation");
  }
  if (line.Resources.size() != 1) {
    return base::Error::New("journal entry must hold exactly one resource");
  }
  entry.Lineage = std::move(line.Lineage);
  entry.Serial = line.Serial;
  entry.Resource = std::move(line.Resources.front());
  return entry;
}

}  // namespace quodra::state
