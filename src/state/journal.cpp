/*
 * Applies, replays and encodes journal entries against a state document. ApplyJournalEntry handles
 * one entry using linear scans of the resource list. JournalReplayer reaches the same result over
 * a run of entries by keeping a per-address count and a last-known first position, and scans again
 * only when that position no longer holds the address. Both settle and record intents through
 * SetIntent under kPendingChangesKey. Entries travel as miniature state documents read back
 * through DecodeState.
 */
#include "state/journal.h"

#include <algorithm>
#include <cstddef>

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
constexpr char kOpIntent[] = "intent";
constexpr char kOpResolve[] = "resolve";
constexpr char kIntentIDKey[] = "intent_id";
constexpr char kIntentKey[] = "intent";

const char* OpName(JournalEntry::Kind op) {
  switch (op) {
    case JournalEntry::Kind::Upsert: return kOpUpsert;
    case JournalEntry::Kind::Remove: return kOpRemove;
    case JournalEntry::Kind::Intent: return kOpIntent;
    case JournalEntry::Kind::Resolve: return kOpResolve;
  }
  // Reached only for a value outside the four enumerators, which is then written as an upsert.
  return kOpUpsert;
}

// Adds (`value` set, moved in) or settles the intent `id` in the document's
// metadata; the key goes once no intent is left.
void SetIntent(State& state, const std::string& id, base::Value* value) {
  auto it = state.Metadata.find(kPendingChangesKey);
  // Settling an intent does nothing when no pending map exists or when the key holds something
  // other than a map.
  if (value == nullptr) {
    if (it == state.Metadata.end() || !it->second.is_map()) return;
    it->second.as_map().erase(id);
    if (it->second.as_map().empty()) state.Metadata.erase(it);
    return;
  }
  // A pending key holding a non-map is replaced by an empty map before the intent goes in; an
  // existing id is overwritten.
  if (it == state.Metadata.end() || !it->second.is_map()) {
    it = state.Metadata.insert_or_assign(kPendingChangesKey, base::Value(base::Value::Map{})).first;
  }
  it->second.as_map().insert_or_assign(id, std::move(*value));
}

bool SameAddress(const ResourceState& a, const ResourceState& b) {
  return a.Type == b.Type && a.Name == b.Name;
}

}  // namespace

std::vector<std::pair<std::string, base::Value>> PendingIntents(const State& state) {
  std::vector<std::pair<std::string, base::Value>> out;
  auto it = state.Metadata.find(kPendingChangesKey);
  if (it == state.Metadata.end() || !it->second.is_map()) return out;
  for (const auto& [id, value] : it->second.as_map()) out.emplace_back(id, value);
  return out;
}

void ApplyJournalEntry(State& state, JournalEntry entry) {
  if (entry.Op == JournalEntry::Kind::Intent) {
    // An intent changes only the metadata; its Resource is ignored.
    SetIntent(state, entry.IntentID, &entry.Intent);
    return;
  }
  // The intent is settled before any resource changes, and a Resolve stops there.
  if (!entry.IntentID.empty()) SetIntent(state, entry.IntentID, nullptr);
  if (entry.Op == JournalEntry::Kind::Resolve) return;
  auto& resources = state.Resources;
  ResourceState& r = entry.Resource;
  auto first = std::find_if(resources.begin(), resources.end(),
                            [&](const ResourceState& x) { return SameAddress(x, r); });
  if (entry.Op == JournalEntry::Kind::Remove) {
    // Every match lies at or after the first one, so removal starts there. With no match, first is
    // end and nothing is erased.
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
  // first + 1 is valid because first is a real element. Dropping the later copies leaves exactly
  // one resource with the address.
  resources.erase(std::remove_if(first + 1, resources.end(),
                                 [&](const ResourceState& x) { return SameAddress(x, *first); }),
                  resources.end());
}

namespace {

// The NUL separator keeps ("ab", "c") and ("a", "bc") apart, as "ab\0c" and "a\0bc".
std::string AddressKey(std::string_view type, std::string_view name) {
  std::string key;
  key.reserve(type.size() + 1 + name.size());
  key.append(type);
  key.push_back('\0');
  key.append(name);
  return key;
}

}  // namespace

JournalReplayer::JournalReplayer(State& state) : state_(state) {
  seen_.reserve(state.Resources.size());
  for (std::size_t i = 0; i < state.Resources.size(); ++i) {
    const ResourceState& r = state.Resources[i];
    Seen& seen = seen_[AddressKey(r.Type, r.Name)];
    // `at` records the first index of each address. For [A, B, A] the table is A{count 2, at 0}
    // and B{count 1, at 1}.
    if (seen.count++ == 0) seen.at = i;
  }
}

std::size_t JournalReplayer::First(Seen& seen, std::string_view type, std::string_view name) {
  auto& resources = state_.Resources;
  if (seen.count == 0) return resources.size();
  // The remembered position is trusted only when the address is held once and the position still
  // holds it. Erasing earlier resources shifts positions: once [X, B] loses X, B's at is 1 but the
  // list has size 1, so the scan below finds B at 0.
  if (seen.at < resources.size() && resources[seen.at].Type == type &&
      resources[seen.at].Name == name) {
    // The first one when it is the only one; else a scan from the start
    // tells (stopping there at the latest).
    if (seen.count == 1) return seen.at;
  }
  // The scan stops at the first match, or at the list's size when none remains; either result
  // becomes the new remembered position.
  std::size_t i = 0;
  while (i < resources.size() && !(resources[i].Type == type && resources[i].Name == name)) ++i;
  seen.at = i;
  return i;
}

const ResourceState* JournalReplayer::Find(std::string_view type, std::string_view name) {
  auto it = seen_.find(AddressKey(type, name));
  if (it == seen_.end()) return nullptr;
  const std::size_t at = First(it->second, type, name);
  return at < state_.Resources.size() ? &state_.Resources[at] : nullptr;
}

void JournalReplayer::Apply(JournalEntry entry) {
  // Intent and Resolve entries leave resources alone, so the address table needs no update.
  if (entry.Op == JournalEntry::Kind::Intent || entry.Op == JournalEntry::Kind::Resolve) {
    ApplyJournalEntry(state_, std::move(entry));
    return;
  }
  if (!entry.IntentID.empty()) SetIntent(state_, entry.IntentID, nullptr);
  auto& resources = state_.Resources;
  ResourceState& r = entry.Resource;
  const std::string key = AddressKey(r.Type, r.Name);
  auto it = seen_.find(key);
  if (entry.Op == JournalEntry::Kind::Remove) {
    if (it == seen_.end()) return;
    const std::size_t first = First(it->second, r.Type, r.Name);
    if (first == resources.size()) {
      // Not held after all (the document changed past this object).
    } else if (it->second.count == 1) {
      resources.erase(resources.begin() + static_cast<std::ptrdiff_t>(first));
    } else {
      // With several copies, every one from the first onwards is removed, as ApplyJournalEntry
      // does.
      resources.erase(std::remove_if(resources.begin() + static_cast<std::ptrdiff_t>(first),
                                     resources.end(),
                                     [&](const ResourceState& x) { return SameAddress(x, r); }),
                      resources.end());
    }
    // The address leaves the table in every case, since none of its resources remain.
    seen_.erase(it);
    return;
  }
  // An unknown address is appended at once without any scan.
  if (it == seen_.end() || it->second.count == 0) {
    resources.push_back(std::move(r));
    seen_[key] = Seen{1, resources.size() - 1};
    return;
  }
  Seen& seen = it->second;
  const std::size_t first = First(seen, r.Type, r.Name);
  if (first == resources.size()) {
    resources.push_back(std::move(r));
    seen = Seen{1, resources.size() - 1};
    return;
  }
  resources[first] = std::move(r);
  // With duplicates, the later copies go and the count drops to one. For [A, B, A], an upsert of A
  // gives [A', B] and A{count 1, at 0}.
  if (seen.count > 1) {
    const ResourceState& kept = resources[first];
    resources.erase(std::remove_if(resources.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                   resources.end(),
                                   [&](const ResourceState& x) { return SameAddress(x, kept); }),
                    resources.end());
    seen.count = 1;
  }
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
  // Upsert writes the whole resource and Remove only Type and Name; Intent and Resolve leave the
  // array empty.
  if (entry.Op == JournalEntry::Kind::Upsert) {
    StreamResource(out, entry.Resource);
  } else if (entry.Op == JournalEntry::Kind::Remove) {
    ResourceState address;
    address.Type = entry.Resource.Type;
    address.Name = entry.Resource.Name;
    StreamResource(out, address);
  }
  w.EndArray();
  w.Key("metadata");
  w.BeginObject();
  if (entry.Op == JournalEntry::Kind::Intent) {
    w.Key(kIntentKey);
    w.Write(entry.Intent);
  }
  if (!entry.IntentID.empty()) {
    w.Key(kIntentIDKey);
    w.String(entry.IntentID);
  }
  w.Key(kOpKey);
  w.String(OpName(entry.Op));
  w.EndObject();
  w.EndObject();
  return out.Take();
}

base::Result<JournalEntry> DecodeJournalEntry(std::string_view text) {
  QUODRA_ASSIGN_OR_RETURN(State line, DecodeState(text));
  const base::Value* op = nullptr;
  if (auto it = line.Metadata.find(kOpKey); it != line.Metadata.end()) op = &it->second;
  JournalEntry entry;
  bool known = false;
  // Each kind's name is compared in turn. A missing, non-string or unknown journal_op leaves known
  // false.
  for (auto kind : {JournalEntry::Kind::Upsert, JournalEntry::Kind::Remove,
                    JournalEntry::Kind::Intent, JournalEntry::Kind::Resolve}) {
    if (op != nullptr && op->is_string() && op->as_string() == OpName(kind)) {
      entry.Op = kind;
      known = true;
    }
  }
  if (!known) return base::Error::New("journal entry names no operation");
  if (auto it = line.Metadata.find(kIntentIDKey); it != line.Metadata.end()) {
    // An intent id, when present, must be a non-empty string; Intent and Resolve entries also
    // require one.
    if (!it->second.is_string() || it->second.as_string().empty()) {
      return base::Error::New("journal entry names an invalid intent");
    }
    entry.IntentID = it->second.as_string();
  }
  const bool onResource =
      entry.Op == JournalEntry::Kind::Upsert || entry.Op == JournalEntry::Kind::Remove;
  if (!onResource && entry.IntentID.empty()) {
    return base::Error::New("journal entry names no intent");
  }
  if (entry.Op == JournalEntry::Kind::Intent) {
    auto it = line.Metadata.find(kIntentKey);
    if (it == line.Metadata.end()) return base::Error::New("journal intent holds no change");
    entry.Intent = std::move(it->second);
  }
  // Upsert and Remove need exactly one resource, and Intent and Resolve need none; a remove line
  // holding two resources, for example, fails.
  if (line.Resources.size() != (onResource ? 1u : 0u)) {
    return base::Error::New(onResource ? "journal entry must hold exactly one resource"
                                       : "journal intent must hold no resource");
  }
  entry.Lineage = std::move(line.Lineage);
  entry.Serial = line.Serial;
  if (onResource) entry.Resource = std::move(line.Resources.front());
  return entry;
}

}  // namespace quodra::state
