// The state layer's error value and its two shared values.
//
// A StateError is a small value (message, code, details) that converts to a
// coded base::Error, so it travels through Result<T> and Error::Wrap like any
// other error. Two errors are the same StateError when message, code and
// details are all equal:
//   - IsStateError(err, ErrStateNotFound) compares the error itself, so a
//     wrapped "failed to load state: state not found" is not equal;
//   - base::Matches(err, ErrStateNotFound) also looks through the wrapping,
//     which is what a caller of a wrapping layer (the manager) uses.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quodra::state {

struct StateError {
  std::string Message;  // short lower-case description
  std::string Code;     // upper-snake-case code
  std::string Details;  // optional detail

  // "message" or "message: details".
  std::string Error() const;

  // The coded base::Error carrying the same three fields.
  base::Error ToError() const { return base::Error::Coded(Code, Message, Details); }
  operator base::Error() const { return ToError(); }  // NOLINT: errors convert implicitly

  friend bool operator==(const StateError&, const StateError&) = default;
};

// Returned by a backend's Load when no state is stored.
extern const StateError ErrStateNotFound;
// Returned by a backend's Lock when the lock is already held.
extern const StateError ErrStateLocked;

// True when `err` itself (not something it wraps) is the StateError `target`.
bool IsStateError(const base::Error& err, const StateError& target);

// The StateError `err` carries on its outermost link, when it has a code.
std::optional<StateError> AsStateError(const base::Error& err);

// Codes the state layer uses besides the two shared values.
inline constexpr char kCodeBackendNotFound[] = "BACKEND_NOT_FOUND";
inline constexpr char kCodeStateExists[] = "STATE_EXISTS";
inline constexpr char kCodeResourceExists[] = "RESOURCE_EXISTS";

}  // namespace quodra::state
