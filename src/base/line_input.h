// Reading one answer line from the user.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace quodra::base {

// An answer longer than this is cut; the rest of its line is dropped.
inline constexpr std::size_t kMaxAnswerLine = 4096;

// The next line of `in` without its line break; nullopt at end of input
// before any character. For std::cin the descriptor is read byte by byte and
// polled, so that the wait ends with "interrupted" once `interrupt` is done
// (signals are taken by the watcher thread, so no read is ever interrupted
// by one). Errors: "interrupted", "failed to read the answer: REASON".
Result<std::optional<std::string>> ReadInputLine(std::istream& in, const Context& interrupt);

}  // namespace quodra::base
