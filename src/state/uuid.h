// Version-4 UUIDs for state lineages and lock ids.
#pragma once

#include <string>

namespace quodra::state {

// A random (version 4, variant 10) UUID in canonical lower-case text form,
// 8-4-4-4-12 hex digits, from the kernel's random source.
std::string NewUUID();

}  // namespace quodra::state
