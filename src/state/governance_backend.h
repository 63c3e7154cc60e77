// The governance backend: the state storage contract plus operations that
// load, save, test and delete the governance document, alone or together
// with the state document. `WrapBackendWithGovernance` adds them to any
// backend.
//
// Where the document is kept: a backend that implements the capability
// interfaces below keeps it itself; over the local file backend the wrapper
// keeps it as "quodra_governance_state.json" beside the state file (written
// atomically). Over any other backend nothing can be stored: loading yields
// an empty document, saving an empty document succeeds without storing
// anything, and saving a document with records fails, so records are never
// silently dropped.
//
// A wrapper is used by one thread and takes no locks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "state/backend.h"
#include "state/drift_detector.h"
#include "state/governance_state.h"
#include "state/state.h"

namespace quodra::state {

inline constexpr char kGovernanceStateKey[] = "quodra_governance_state.json";

struct VersionedGovernanceState;  // governance_versions.h

// Provenance of a stored governance record; times are RFC 3339 without
// fractional seconds.
struct StateMetadata {
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string QuodraVersion;
  std::string Backend;
};

// The state and the governance document in one record.
struct CombinedState {
  std::optional<State> Infrastructure;
  std::optional<GovernanceState> Governance;
  std::string Version;
  std::optional<StateMetadata> Metadata;
};

// The record as JSON: keys "infrastructure", "governance", "version",
// "metadata" in that order, absent parts left out; indent as for
// base::WriteJSON.
std::string EncodeCombinedState(const CombinedState& state, int indent = 2);
// Reads a record written by EncodeCombinedState; unknown keys are ignored.
base::Result<CombinedState> DecodeCombinedState(std::string_view text);

// Optional capabilities a backend may implement beside Backend.
class GovernanceLoader {
 public:
  virtual ~GovernanceLoader() = default;
  // The stored document as a generic JSON value; an error whose message says
  // "not found" when none is stored.
  virtual base::Result<base::Value> LoadGovernanceState(const base::Context& ctx) = 0;
};
class GovernanceSaver {
 public:
  virtual ~GovernanceSaver() = default;
  // Stores the document, handed over as the generic value of its JSON form.
  virtual base::Error SaveGovernanceState(const base::Context& ctx, const base::Value& doc) = 0;
};
class GovernanceChecker {
 public:
  virtual ~GovernanceChecker() = default;
  virtual base::Result<bool> HasGovernanceState(const base::Context& ctx) = 0;
};
class GovernanceRemover {
 public:
  virtual ~GovernanceRemover() = default;
  // Removes the stored document; nothing stored is not an error.
  virtual base::Error RemoveGovernanceState(const base::Context& ctx) = 0;
};

class GovernanceBackend : public Backend {
 public:
  virtual base::Error DeleteGovernanceState(const base::Context& ctx) = 0;
  virtual base::Result<bool> HasGovernanceState(const base::Context& ctx) = 0;
  virtual base::Result<CombinedState> LoadCombinedState(const base::Context& ctx) = 0;
  virtual base::Result<GovernanceState> LoadGovernanceState(const base::Context& ctx) = 0;
  virtual base::Error SaveCombinedState(const base::Context& ctx, const CombinedState& state) = 0;
  virtual base::Error SaveGovernanceState(const base::Context& ctx,
                                          const GovernanceState& state) = 0;
};

class governanceBackendWrapper final : public GovernanceBackend {
 public:
  governanceBackendWrapper(std::shared_ptr<Backend> backend, std::string governanceKey);
  ~governanceBackendWrapper() override;

  // Storage operations: forwarded unchanged to the wrapped backend.
  base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) override;
  base::Error Delete(const base::Context& ctx) override;
  base::Result<bool> Exists(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx, const LockInfo& info) override;
  base::Error Save(const base::Context& ctx, const State& state) override;
  std::string Type() const override;
  base::Error Unlock(const base::Context& ctx, const std::string& id) override;
  base::Error Validate(const base::Context& ctx) override;
  // The wrapped backend's, since its lock is the one taken.
  LockDescriber* LockDescription() override { return backend_->LockDescription(); }

  // An empty document (version "1.0", zero times, absent maps) when the
  // backend cannot store one; NewGovernanceState() when it can and has none.
  base::Result<GovernanceState> LoadGovernanceState(const base::Context& ctx) override;
  // Fails with "failed to save governance state data: ..." when the backend
  // cannot store the document and the document has records.
  base::Error SaveGovernanceState(const base::Context& ctx, const GovernanceState& state) override;
  // True when stored; always true over a backend that cannot store one.
  base::Result<bool> HasGovernanceState(const base::Context& ctx) override;
  base::Error DeleteGovernanceState(const base::Context& ctx) override;
  // A missing state document leaves `Infrastructure` absent.
  base::Result<CombinedState> LoadCombinedState(const base::Context& ctx) override;
  // The state first, then the governance document; parts left absent are
  // not touched.
  base::Error SaveCombinedState(const base::Context& ctx, const CombinedState& state) override;

  // Compares `current` with the stored governance document (read with
  // LoadGovernanceState, serialised with the default options and read
  // back). Over a backend that cannot keep a document the stored one is
  // empty, so every current data object is reported orphaned.
  base::Result<DriftDetectionResult> DetectDrift(const base::Context& ctx,
                                                 const GovernanceState& current);

  // Saves `state` as a numbered version beside the current document, then
  // as the current document. An empty `version` uses the generated number;
  // when a version under that number is stored, the first free of
  // "<number>.1", "<number>.2", ... is used instead. A given `version` that
  // names a stored version fails ("governance state version %s already
  // exists"): a stored version is never overwritten. Over the local
  // backend each version is its own file, written atomically, in the state
  // file's directory, named by generateVersionedKey; over any other backend
  // the save fails before anything is written. A version text with "/", a
  // backslash, "..", NUL or another control character fails ("invalid version %q").
  base::Error SaveGovernanceStateWithVersion(const base::Context& ctx,
                                             const GovernanceState& state,
                                             const std::string& version,
                                             const std::string& description);
  // The version stored under `version` (the same checks of the text); fails
  // with "failed to load versioned state data: governance state version %s
  // not found" when none is.
  base::Result<VersionedGovernanceState> LoadGovernanceStateVersion(const base::Context& ctx,
                                                                    const std::string& version);
  // The key of a version by the wrapped backend's type; `version` is taken
  // as it is.
  std::string generateVersionedKey(const std::string& version) const;

  const std::string& governanceKey() const { return governanceKey_; }
  Backend& wrapped() const { return *backend_; }

 private:
  struct LocalFile;
  base::Result<std::string> GenericLoad(const base::Context& ctx);
  base::Error GenericSave(const base::Context& ctx, const GovernanceState& state,
                          const std::string& json);
  // The directory that keeps the versions, or the reason there is none.
  base::Result<std::string> VersionDirectory() const;
  GovernanceLoader* loader() const;
  GovernanceSaver* saver() const;
  GovernanceChecker* checker() const;
  GovernanceRemover* remover() const;

  std::shared_ptr<Backend> backend_;
  std::string governanceKey_;
  // Set when the wrapped backend is the local file backend and offers no
  // capability of its own.
  std::unique_ptr<LocalFile> localFile_;
};

// A wrapper over `backend` with the key "quodra_governance_state.json".
// Nothing is called on the backend here.
std::unique_ptr<GovernanceBackend> WrapBackendWithGovernance(std::shared_ptr<Backend> backend);

// True for an error whose message contains "not found", "no such file" or
// "does not exist" (case-sensitive); false for no error.
bool isNotFoundError(const base::Error& err);

}  // namespace quodra::state
