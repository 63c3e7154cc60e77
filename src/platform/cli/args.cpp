/*
 * Builds the argument rules that a Command keeps in its Args field. Each factory returns a closure
 * that the run path calls with the resolved command and its positional arguments. The closure
 * returns an empty Error to accept, or a formatted refusal. Bounds are captured by value when the
 * rule is created, so later changes to the caller's variables do not affect it.
 */
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/cli/command.h"

namespace quodra::platform::cli {

using base::Error;

ArgsValidator NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Error {
    // Only the first leftover word is reported, and it is reported as an unknown command of this
    // command's path, for example unknown command "x" for "quodra plan".
    if (args.empty()) return {};
    return Error::Format("unknown command {} for {}", base::Quote(args.front()),
                         base::Quote(cmd.CommandPath()));
  };
}

ArgsValidator ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Error { return {}; };
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() == static_cast<std::size_t>(n)) return {};
    return Error::Format("accepts {} arg(s), received {}", n, args.size());
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() >= static_cast<std::size_t>(n)) return {};
    return Error::Format("requires at least {} arg(s), only received {}", n, args.size());
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() <= static_cast<std::size_t>(n)) return {};
    return Error::Format("accepts at most {} arg(s), received {}", n, args.size());
  };
}

ArgsValidator RangeArgs(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> Error {
    // Both bounds are inclusive: RangeArgs(1, 2) accepts one or two words and refuses three with
    // "accepts between 1 and 2 arg(s), received 3".
    if (args.size() >= static_cast<std::size_t>(min) && args.size() <= static_cast<std::size_t>(max)) {
      return {};
    }
    return Error::Format("accepts between {} and {} arg(s), received {}", min, max, args.size());
  };
}

}  // namespace quodra::platform::cli
