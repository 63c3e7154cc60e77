// The state journal: changes to the stored document's resources recorded one
// small record at a time instead of rewriting the whole document,
// for runs that change many resources one after another (apply).
//
// A backend that keeps a journal offers the JournalingBackend capability,
// found by a run-time test (dynamic_cast). Its contract:
//   - AppendJournal has written one entry when it returns, so that the entry
//     outlives the process (a crash of the run loses nothing it appended);
//     the backend makes entries durable against a crash of the machine in
//     the background, shortly after they are written, and reports a failure
//     to do so from a later AppendJournal;
//   - every Load returns the stored document with the entries that belong to
//     it (same lineage and serial) applied in order;
//   - Save writes the whole document durably and only then discards the
//     journal;
//   - Delete discards the journal with the document.
// A caller appends only after saving the document the entries apply to, so
// that (lineage, serial) names it. Backends without the capability take a
// whole Save per change instead.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "state/state.h"

namespace quodra::state {

struct JournalEntry {
  enum class Kind { Upsert, Remove };
  Kind Op = Kind::Upsert;
  // The document the entry applies to.
  std::string Lineage;
  std::int64_t Serial = 0;
  // Upsert: the whole resource; Remove: its Type and Name.
  ResourceState Resource;
};

class JournalingBackend {
 public:
  virtual ~JournalingBackend() = default;
  // Appends `entry` to the journal of the stored document.
  virtual base::Error AppendJournal(const base::Context& ctx, const JournalEntry& entry) = 0;
};

// Applies `entry` to `state`: an upsert replaces the first resource of the
// same type and name (appending when there is none) and drops any later
// duplicates; a remove erases every resource of that type and name. The
// entry's lineage and serial are not checked here.
void ApplyJournalEntry(State& state, JournalEntry entry);

// One entry as a line of compact JSON without its line break, and back.
std::string EncodeJournalEntry(const JournalEntry& entry);
base::Result<JournalEntry> DecodeJournalEntry(std::string_view line);

}  // namespace quodra::state
