// The state journal: changes to the stored document's resources recorded one
// small record at a time instead of rewriting the whole document,
// for runs that change many resources one after another (apply).
//
// A backend that keeps a journal offers the JournalingBackend capability
// through Backend::Journaling. Its contract:
//   - AppendJournal has written one entry when it returns, so that the entry
//     outlives the process (a crash of the run loses nothing it appended);
//     the backend makes entries durable against a crash of the machine in
//     the background, shortly after they are written, and reports a failure
//     to do so from a later AppendJournal;
//   - every Load returns the stored document with the entries that belong to
//     it (same lineage and serial) applied in order;
//   - SyncJournalTo returns once every entry appended before a mark taken
//     with JournalEnd is durable against a crash of the machine (SyncJournal:
//     every entry appended so far), without waiting for later entries;
//   - Save writes the whole document durably and only then discards the
//     journal;
//   - Delete discards the journal with the document.
// A caller appends only after saving the document the entries apply to, so
// that (lineage, serial) names it. Backends without the capability take a
// whole Save per change instead.
//
// Intents: before a database change commits, the applier records what it is
// about to do as an intent, kept in the document's metadata under
// kPendingChangesKey (id -> the change, in a form only the applier reads)
// until an entry settles it: the entry that records the change's effect
// (IntentID set) or a Resolve entry that drops it. Being part of the
// document, an unsettled intent survives every later save, whoever saves;
// the next apply asks the database whether the change took effect.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "state/state.h"

namespace quodra::state {

// The metadata key of the unsettled intents: a map from intent id to the
// change it announces. Ids sort in the order the changes were to run.
inline constexpr char kPendingChangesKey[] = "pending_changes";

struct JournalEntry {
  enum class Kind { Upsert, Remove, Intent, Resolve };
  Kind Op = Kind::Upsert;
  // The document the entry applies to.
  std::string Lineage;
  std::int64_t Serial = 0;
  // Upsert: the whole resource; Remove: its Type and Name.
  ResourceState Resource;
  // Intent: its id; Upsert, Remove: the intent the entry settles, if any;
  // Resolve: the intent it drops.
  std::string IntentID;
  base::Value Intent;  // Intent: the change announced
};

// A point in a backend's journal: the count of entries appended before it.
using JournalMark = std::uint64_t;

class JournalingBackend {
 public:
  virtual ~JournalingBackend() = default;
  // Appends `entry` to the journal of the stored document.
  virtual base::Error AppendJournal(const base::Context& ctx, const JournalEntry& entry) = 0;
  // Appends `entries` in order, as AppendJournal does one by one, stopping
  // at the first failure; a backend may write them together.
  virtual base::Error AppendJournalEntries(const base::Context& ctx,
                                           std::span<const JournalEntry> entries) {
    for (const JournalEntry& entry : entries) {
      if (auto err = AppendJournal(ctx, entry)) return err;
    }
    return {};
  }
  // The point after the last entry appended so far.
  virtual JournalMark JournalEnd() const = 0;
  // Makes every entry appended before `upTo` durable before returning;
  // entries appended after it are not waited for.
  virtual base::Error SyncJournalTo(const base::Context& ctx, JournalMark upTo) = 0;
  // Starts making the entries appended so far durable, without waiting: a
  // later SyncJournalTo then finds them durable or waits less.
  virtual void StartJournalSync() = 0;
  // Makes every entry appended so far durable before returning.
  base::Error SyncJournal(const base::Context& ctx) { return SyncJournalTo(ctx, JournalEnd()); }
};

// Applies `entry` to `state`: an upsert replaces the first resource of the
// same type and name (appending when there is none) and drops any later
// duplicates; a remove erases every resource of that type and name; an
// intent is added to the pending ones, and an entry naming an intent
// (IntentID) settles it. The entry's lineage and serial are not checked here.
void ApplyJournalEntry(State& state, JournalEntry entry);

// Applies many entries to one document exactly as ApplyJournalEntry does,
// without scanning the resource list for each: it counts the resources of
// each address (type and name) and remembers where the first one was last
// seen, so that an address the document lacks is appended at once and one
// it holds once is found where it was seen (a position that went stale is
// found by a scan, as ApplyJournalEntry finds it). The document must change
// its resources only through this object while it is in use.
class JournalReplayer {
 public:
  explicit JournalReplayer(State& state);
  void Apply(JournalEntry entry);
  // The first resource of that type and name, or null.
  const ResourceState* Find(std::string_view type, std::string_view name);

 private:
  struct Seen {
    std::size_t count = 0;  // resources with the address
    std::size_t at = 0;     // where the first one was last seen
  };
  // The first resource of `r`'s address: its position, or the list's size.
  std::size_t First(Seen& seen, std::string_view type, std::string_view name);

  State& state_;
  std::unordered_map<std::string, Seen> seen_;  // by type, NUL, name
};

// The unsettled intents of `state`, in id order (empty when none).
std::vector<std::pair<std::string, base::Value>> PendingIntents(const State& state);

// One entry as a line of compact JSON without its line break, and back.
std::string EncodeJournalEntry(const JournalEntry& entry);
base::Result<JournalEntry> DecodeJournalEntry(std::string_view line);

}  // namespace quodra::state
