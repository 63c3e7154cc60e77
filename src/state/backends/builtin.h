// The backend kinds built into quodra, registered in the backend registry
// when it is first used.
#pragma once

#include <functional>

#include "state/backend.h"

namespace quodra::state::backends {

// Calls `registerKind` once per built-in kind, in registration order.
void RegisterBuiltinBackends(
    const std::function<void(const BackendType&, BackendFactory)>& registerKind);

}  // namespace quodra::state::backends
