// The storage contract every state backend fulfils, and the process-wide
// registry that makes backends by kind name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "state/state.h"

namespace quodra::state {

class JournalingBackend;
class LockDescriber;

// The name of a backend kind ("local", ...); compared exactly.
using BackendType = std::string;

// Stores the one state document of a workspace. A backend is made
// unconfigured; Configure must succeed before any other operation but Type.
// One command run uses a backend at a time; each backend says what it locks.
class Backend {
 public:
  virtual ~Backend() = default;

  // Reads the backend's settings (lower snake_case keys) and prepares the
  // storage. The map is only read, never kept.
  virtual base::Error Configure(const base::Context& ctx, const base::Value::Map& settings) = 0;
  // Removes the stored document.
  virtual base::Error Delete(const base::Context& ctx) = 0;
  // True when a document is stored.
  virtual base::Result<bool> Exists(const base::Context& ctx) = 0;
  // The stored document. Nothing stored: ErrStateNotFound, unwrapped.
  virtual base::Result<State> Load(const base::Context& ctx) = 0;
  // Takes the advisory lock for `info`. Already held: ErrStateLocked, unwrapped.
  virtual base::Error Lock(const base::Context& ctx, const LockInfo& info) = 0;
  // Stores `state` in place of the stored document, unchanged.
  virtual base::Error Save(const base::Context& ctx, const State& state) = 0;
  // The kind name under which the backend's factory is registered.
  virtual std::string Type() const = 0;
  // Releases the lock taken with the LockInfo whose ID is `id`.
  virtual base::Error Unlock(const base::Context& ctx, const std::string& id) = 0;
  // Checks that the configured storage is usable.
  virtual base::Error Validate(const base::Context& ctx) = 0;

  // Optional capabilities, asked for by name; none by default. A backend
  // that offers one returns itself (or the object that serves it), which
  // lives as long as the backend.
  // Records applied changes in a journal between saves (journal.h).
  virtual JournalingBackend* Journaling() { return nullptr; }
  // Names its lock and tells who holds it (state_lock.h).
  virtual LockDescriber* LockDescription() { return nullptr; }
};

// Makes a new, unconfigured backend of one kind on every call; never fails.
using BackendFactory = std::function<std::unique_ptr<Backend>()>;

// Registers `factory` under `type`, replacing an earlier factory of that
// name. Thread-safe (the registry's write lock); `factory` must not register.
void RegisterBackend(const BackendType& type, BackendFactory factory);

// A new unconfigured backend of kind `type`, or the StateError
// {"backend not found", BACKEND_NOT_FOUND, "backend type '<type>' is not
// registered"}. Thread-safe (the registry's read lock).
base::Result<std::unique_ptr<Backend>> CreateBackend(std::string_view type);

}  // namespace quodra::state
