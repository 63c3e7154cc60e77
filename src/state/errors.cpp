/*
 * Defines the two shared StateError values and the conversions between a StateError and a coded
 * base::Error that the header declares.
 */
#include "state/errors.h"

namespace quodra::state {

const StateError ErrStateNotFound{"state not found", "STATE_NOT_FOUND", ""};
const StateError ErrStateLocked{"state is locked", "STATE_LOCKED", ""};

std::string StateError::Error() const {
  // With Details "x", ErrStateNotFound gives "state not found: x"; with empty Details it gives
  // just the message.
  return Details.empty() ? Message : Message + ": " + Details;
}

bool IsStateError(const base::Error& err, const StateError& target) {
  return err.SameAs(target.ToError());
}

std::optional<StateError> AsStateError(const base::Error& err) {
  // An uncoded error yields nothing, even when its text matches a StateError message.
  if (!err || err.code().empty()) return std::nullopt;
  return StateError{err.summary(), err.code(), err.details()};
}

}  // namespace quodra::state
