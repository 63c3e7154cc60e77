// A test program on the real entry sequence: its one command `sleep MS`
// ignores its context while it sleeps, then reports whether the context was
// cancelled. Used to check that SIGINT/SIGTERM only cancel the context.
#include <chrono>
#include <iostream>
#include <thread>

#include "cli/entry.h"
#include "platform/cli/command.h"

namespace {

quodra::base::Error ExecuteProbe(const quodra::base::Context& ctx, const quodra::cli::VersionInfo&,
                                 quodra::log::RunLogger&, const std::vector<std::string>& args) {
  using quodra::platform::cli::Command;
  Command root("signal_probe");
  root.SilenceErrors = root.SilenceUsage = true;
  auto sleep = std::make_unique<Command>("sleep MS");
  sleep->Args = quodra::platform::cli::ExactArgs(1);
  sleep->Run = [](Command& c, const std::vector<std::string>& a) -> quodra::base::Error {
    std::cout << "ready" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a[0])));
    auto err = c.Context().Err();
    std::cout << "finished; context: " << (err ? err.message() : "live") << std::endl;
    return {};
  };
  root.AddCommand(std::move(sleep));
  return root.ExecuteContext(ctx, args);
}

}  // namespace

int main(int argc, char** argv) { return quodra::cli::Main(argc, argv, ExecuteProbe); }
