// The plug-in connection against its floor.
//
//   BM_EchoFloor           a bare echo of the same bytes over a Unix socket
//                          between two processes (length prefix + 1 KB)
//   BM_CallFunction        "Plugin.CallFunction" with a 1 KB JSON input over
//                          one connection to quodra-provider-sqlite, on 1
//                          and 8 threads; counter ratio_to_echo = echo
//                          round-trips per second / RPC round-trips per second
//                          (goal: at most 3)
//   BM_PluginStartup       the plug-in's own start-up: spawn to handshake line
//   BM_LaunchToFirstCall   spawn to the first successful call (Configure);
//                          counter over_startup_ms = its mean minus the
//                          plug-in's own start-up (goal: at most 10)
//
// Run the benchmarks together, in this order (the later ones read what the
// earlier ones measured): quodra_bench --benchmark_filter='Echo|Plugin|Launch|CallFunction'
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/plugin/child.h"
#include "platform/plugin/client.h"
#include "rpc/provider_plugin.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace plugin = quodra::platform::plugin;

std::string PluginPath() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path().parent_path() / "plugins" / "quodra-provider-sqlite").string();
}

// The 1 KB JSON document every round trip carries.
const std::string& Input() {
  static const std::string input = R"({"pad":")" + std::string(1024 - 10, 'x') + R"("})";
  return input;
}

int DevNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Results the later benchmarks compare with.
std::atomic<double> echoRoundTripsPerSecond{0};
std::atomic<double> pluginStartupSeconds{0};

bool ReadFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void BM_EchoFloor(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The echo process: read a framed message, send it back.
    ::close(sv[0]);
    std::string buf;
    for (;;) {
      unsigned char len[4];
      if (!ReadFull(sv[1], reinterpret_cast<char*>(len), 4)) ::_exit(0);
      std::size_t n = (std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
      buf.resize(4 + n);
      std::memcpy(buf.data(), len, 4);
      if (!ReadFull(sv[1], buf.data() + 4, n) || !WriteFull(sv[1], buf.data(), buf.size())) {
        ::_exit(0);
      }
    }
  }
  ::close(sv[1]);
  std::string frame(4, '\0');
  std::size_t n = Input().size();
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += Input();
  std::string back(frame.size(), '\0');
  auto start = Clock::now();
  for (auto _ : state) {
    if (!WriteFull(sv[0], frame.data(), frame.size()) ||
        !ReadFull(sv[0], back.data(), back.size())) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(sv[0]);
  ::waitpid(pid, nullptr, 0);
  if (state.iterations() > 0) echoRoundTripsPerSecond = state.iterations() / seconds;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoFloor)->UseRealTime();

// One plug-in shared by the threads of BM_CallFunction.
struct Shared {
  std::unique_ptr<plugin::Client> client;
  std::shared_ptr<quodra::rpc::Provider> provider;
};
Shared* shared = nullptr;
std::mutex sharedMu;

// Starts the plug-in and makes its first call: Configure with an in-memory
// database, so no file is made.
std::shared_ptr<quodra::rpc::Provider> Start(plugin::Client& client) {
  auto dispensed = client.Dispense(quodra::rpc::kProviderPluginName);
  if (!dispensed.ok()) return nullptr;
  auto provider = std::any_cast<std::shared_ptr<quodra::rpc::Provider>>(*dispensed);
  if (provider->Configure(quodra::base::Context::Background(),
                          {{"database", quodra::base::Value(":memory:")}})) {
    return nullptr;
  }
  return provider;
}

plugin::ClientConfig Config() {
  plugin::ClientConfig config;
  config.Handshake = quodra::rpc::Handshake(quodra::rpc::kManagerCookieKey);
  config.Plugins = quodra::rpc::NewPluginMap();
  config.Path = PluginPath();
  config.Stderr = DevNull();  // the plug-in logs every call
  return config;
}

void BM_CallFunction(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(sharedMu);
    shared = new Shared;
    shared->client = std::make_unique<plugin::Client>(Config());
    shared->provider = Start(*shared->client);
  }
  auto ctx = quodra::base::Context::Background();
  std::shared_ptr<quodra::rpc::Provider> provider;
  auto start = Clock::now();
  for (auto _ : state) {
    // Read after the loop's start barrier, when thread 0 has set it up.
    if (!provider) provider = shared->provider;
    if (!provider) {
      state.SkipWithError("plug-in did not start");
      break;
    }
    auto out = provider->CallFunction(ctx, "ping", Input());
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    double echo = echoRoundTripsPerSecond.load();
    // Every thread ran about as many calls as this one in the same time.
    double rpcPerSecond = state.iterations() * state.threads() / seconds;
    if (echo > 0 && rpcPerSecond > 0) state.counters["ratio_to_echo"] = echo / rpcPerSecond;
    std::lock_guard lock(sharedMu);
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_CallFunction)->Threads(1)->Threads(8)->UseRealTime();

void BM_PluginStartup(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> env = {
      {std::string(quodra::rpc::kManagerCookieKey), std::string(quodra::rpc::kHandshakeCookieValue)},
      {"PLUGIN_PROTOCOL_VERSIONS", "1"}};
  auto environment = plugin::EnvironmentWith(env);
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto child = plugin::ChildProcess::Start(PluginPath(), {}, environment, DevNull());
    auto line = child.ok() ? (*child)->WaitFirstLine(Clock::now() + std::chrono::seconds(30))
                           : quodra::base::Result<std::string>(child.error());
    if (!line.ok()) {
      state.SkipWithError("plug-in did not start");
      break;
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    total += elapsed;
    // Connect and hang up, so the plug-in removes its socket and ends itself.
    auto hs = plugin::ParseHandshakeLine(*line, 1, {"netrpc"});
    if (hs.ok()) {
      auto fd = plugin::DialAddress(hs->network, hs->address, Clock::now() + std::chrono::seconds(5));
      if (fd.ok()) ::close(*fd);
      (*child)->WaitExit(std::chrono::seconds(2));
    }
    (*child)->Kill();
  }
  if (state.iterations() > 0) pluginStartupSeconds = total / state.iterations();
}
BENCHMARK(BM_PluginStartup)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaunchToFirstCall(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    plugin::Client client(Config());
    if (!Start(client)) {
      state.SkipWithError("first call failed");
      break;
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    total += elapsed;
    client.Kill();
  }
  if (state.iterations() > 0 && pluginStartupSeconds > 0) {
    state.counters["over_startup_ms"] =
        (total / state.iterations() - pluginStartupSeconds.load()) * 1000;
  }
}
BENCHMARK(BM_LaunchToFirstCall)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
