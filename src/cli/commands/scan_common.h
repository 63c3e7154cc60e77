// What the `scan` scanners share: their access to the stored state, the way
// a scanner stores its findings in the state's enrichment block, and the
// writing of a scanner's own result file.
//
// The scanners read the state once and compute from that copy without a
// lock. Storing takes the state lock the way `apply` takes it (tried once,
// failing at once naming the holder), reloads the stored document, replaces
// only the scanner's own block, adds its flag and saves before releasing:
// nothing `apply` recorded in between is lost, and the serial, resources,
// outputs and every other metadata entry stay as they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "state/backend.h"
#include "state/manager.h"
#include "state/state.h"

namespace quodra::cli::commands {

// The scanners' state operations over one backend. Used by one thread.
class StateManager {
 public:
  // `backend` is configured already.
  explicit StateManager(std::shared_ptr<state::Backend> backend);

  // The stored document; "failed to load state: <cause>" (a missing state
  // reads "failed to load state: state not found").
  base::Result<state::State> GetState(const base::Context& ctx);
  // Whether the stored document is still the one the last GetState returned:
  // for a local backend, the state file holds the very bytes it held before
  // and after that load, and no journal lies beside it. False whenever that
  // is not known (other backends, a file that changed during the load, a
  // read error).
  bool StoredUnchanged() const;
  // Stamps `s`'s updated_at and stores it whole; takes no lock (storeEnrichment
  // holds it around the save).
  base::Error SaveState(const base::Context& ctx, state::State* s);
  state::Backend& backend() { return *backend_; }

 private:
  std::shared_ptr<state::Backend> backend_;
  state::DefaultManager manager_;
  // The state file's bytes that the last GetState decoded, when known.
  std::optional<std::string> loadedText_;
};

// The scanners' state: a "local" backend over the file LocateScannedState
// names, with the state manager's default workspace settings. Errors:
// "failed to create local backend: ...", "failed to configure backend: ...".
base::Result<std::unique_ptr<StateManager>> createStateManager();

// The enrichment flags the scanners add.
inline constexpr char kPIIScannedFlag[] = "pii_scanned";
inline constexpr char kCostsAnalyzedFlag[] = "costs_analyzed";
inline constexpr char kLineageMappedFlag[] = "lineage_mapped";

// Stores one scanner's results: takes the state lock for `operation`
// ("scan pii" ...), reloads the stored state, hands its enrichment record
// (the stored one with all its blocks and flags, or a new empty one) to
// `place`, which sets only the scanner's own part, stores it under
// "enrichment", adds `flag` once and saves; the lock is released on every
// way out. Every failure reads "failed to save enriched state: ...", a held
// lock as "failed to save enriched state: failed to acquire state lock:
// state is locked: ..." naming its holder; the stored state is then as it
// was. Releasing the lock after the save fails as "failed to release state
// lock: ..." (the results are stored).
//
// `loaded`, when given, is the document the manager's last GetState
// returned: under the lock it stands in for the reload when the manager
// finds the stored document unchanged since (StoredUnchanged), which spares
// decoding the same file twice; otherwise the state is reloaded.
base::Error storeEnrichment(const base::Context& ctx, StateManager& manager,
                            const std::string& operation, std::string_view flag,
                            const std::function<void(state::StateEnrichment&)>& place,
                            std::optional<state::State> loaded = std::nullopt);

// Writes a scanner's result file: `json` and a line feed, created or
// replaced with mode 0644. Errors are the file system's ("open PATH: ...").
base::Error writeScanResultFile(const std::string& path, const std::string& json);

}  // namespace quodra::cli::commands
