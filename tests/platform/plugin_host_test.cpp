// The plug-in host against real child processes: the project's SQLite
// plug-in, small scripts that break the handshake, and a plug-in that
// misbehaves on the connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/plugin/client.h"
#include "rpc/plugin_test_support.h"

namespace quodra::platform::plugin {
namespace {

using rpc::testing::ProviderConfig;
using rpc::testing::Reaped;
using rpc::testing::StartProvider;
using rpc::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Reads the whole file into one string; a file that cannot be opened gives an empty string, since
// the stream then yields nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PluginHostTest, BrokenPluginsFailWithinTheStartTimeoutAndLeaveNoProcess) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    std::string error;
  };
  // The cases break the start-up at different stages: the process itself, the handshake line, its
  // fields, the connection, and the first call on it. Each must fail with its own message.
  const Case cases[] = {
      {"exits at once", dir.Script("exit3", "exit 3"), {},
       "plugin exited before sending its handshake line (exit status 3)"},
      {"never writes the handshake", dir.Script("sleeper", "exec sleep 60"), {},
       "timed out after 1s waiting for the plugin's handshake line"},
      {"wrong core version", dir.Script("v2", "echo '2|1|unix|/tmp/x|netrpc'; exec sleep 60"), {},
       "invalid handshake line \"2|1|unix|/tmp/x|netrpc\": incompatible core protocol version "
       "\"2\" (want 1)"},
      {"wrong protocol", dir.Script("grpc", "echo '1|1|unix|/tmp/x|grpc'; exec sleep 60"), {},
       "invalid handshake line \"1|1|unix|/tmp/x|grpc\": unsupported protocol \"grpc\" "
       "(allowed: netrpc)"},
      {"not a handshake", dir.Script("chatty", "echo 'hello world'; exec sleep 60"), {},
       "invalid handshake line \"hello world\": expected 4 or 5 fields separated by \"|\""},
      {"nothing listening",
       dir.Script("nolisten", "echo '1|1|unix|/nonexistent/plugin.sock'; exec sleep 60"), {},
       "failed to connect to plugin at unix:/nonexistent/plugin.sock: No such file or directory"},
      {"garbage on the socket", rpc::testing::HostilePlugin(), {"garbage"},
       "connection to plugin lost: invalid message: length 1213486160 exceeds the maximum of "
       "67108864 bytes"},
      {"never answers", rpc::testing::HostilePlugin(), {"silent"},
       "timed out waiting for the plugin to answer Control.Dispense"},
  };
  for (const auto& c : cases) {
    ClientConfig config = ProviderConfig(c.path);
    config.Args = c.args;
    // A one-second start timeout keeps the cases that wait for a handshake or an answer short, and
    // the four-second bound checked below rests on it.
    config.StartTimeout = std::chrono::seconds(1);
    Client client(std::move(config));
    auto start = Clock::now();
    auto dispensed = client.Dispense("provider");
    ASSERT_FALSE(dispensed.ok()) << c.name;
    EXPECT_EQ(dispensed.error().message(), c.error) << c.name;
    // Well inside the time-out plus the 2-second grace of a stop.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << c.name;
    // The pid is taken before Kill so the test can still check afterwards, through Reaped, what
    // became of the child.
    pid_t pid = client.Pid();
    client.Kill();
    EXPECT_TRUE(client.Exited()) << c.name;
    EXPECT_TRUE(Reaped(pid)) << c.name;
  }

  // The host still serves a sound plug-in afterwards.
  auto good = StartProvider(ProviderConfig(rpc::testing::SQLitePlugin()));
  ASSERT_TRUE(good.provider);
  EXPECT_EQ(good.provider->Dialect(), "sqlite");
}

TEST(PluginHostTest, KillStopsAndReapsTheChild) {
  auto s = StartProvider(ProviderConfig(rpc::testing::SQLitePlugin()));
  ASSERT_TRUE(s.provider);
  pid_t pid = s.client->Pid();
  EXPECT_FALSE(s.client->Exited());
  s.client->Kill();
  EXPECT_TRUE(s.client->Exited());
  EXPECT_TRUE(Reaped(pid));
  // Calls after the stop fail with the transport's error instead of hanging.
  EXPECT_EQ(s.provider->Ping(base::Context::Background()).message(), "connection is shut down");
  // Once the connection is gone, Dialect reports "unknown" instead of an error.
  EXPECT_EQ(s.provider->Dialect(), "unknown");
}

TEST(PluginHostTest, APluginThatIgnoresTheQuitIsKilledAfterTheGracePeriod) {
  ClientConfig config = ProviderConfig(rpc::testing::HostilePlugin());
  config.Args = {"silent"};
  Client client(std::move(config));
  // In silent mode the hostile plug-in connects but then answers nothing, not even the request to
  // quit, so Kill only ends it by forcing it after the grace period.
  ASSERT_TRUE(client.Connect().ok());
  pid_t pid = client.Pid();
  client.Kill();
  EXPECT_TRUE(Reaped(pid));
}

TEST(PluginHostTest, APluginDyingMidCallFailsTheCall) {
  TempDir dir;
  auto s = StartProvider(ProviderConfig(rpc::testing::SQLitePlugin()));
  ASSERT_TRUE(s.provider);
  auto ctx = base::Context::Background();
  ASSERT_FALSE(s.provider->Configure(ctx, {{"database", base::Value(dir.Path("db.sqlite"))}}));
  pid_t pid = s.client->Pid();
  // The kill comes from another thread 300 ms into the call, so the main thread is blocked inside
  // Exec when the connection drops.
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
  });
  // Never ends on its own.
  base::Error err = s.provider->Exec(
      ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  killer.join();
  EXPECT_EQ(err.message(), "connection to plugin lost: unexpected EOF");
  // Exited may turn true only after the host notices the child's end, so it is polled every 20 ms
  // for up to two seconds.
  for (int i = 0; i < 100 && !s.client->Exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(s.client->Exited());
  EXPECT_TRUE(Reaped(pid));
}

TEST(PluginHostTest, ATCPAddressIsDialled) {
  // The test plays the plug-in's side of the connection on a loopback port.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // The socket was bound with port 0, so the kernel chose a free port; getsockname reads that port
  // back so the script can name it in its handshake.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  TempDir dir;
  std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The handshake names tcp and a loopback address, so the client must dial TCP instead of a unix
  // socket; the script itself only sleeps.
  Client client(ProviderConfig(dir.Script("tcp", "echo '1|1|tcp|" + address + "'; exec sleep 60")));
  std::thread peer([lfd] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    auto request = ReadMessage(fd);
    // The peer answers only the dispense request, with an empty record, which is all Dispense
    // needs to succeed; it then closes the connection.
    if (request.ok() && request->method == kControlDispense) {
      auto reply = EncodeResponse(request->seq, "", RecordWriter().Finish());
      (void)WriteAll(fd, *reply);
    }
    ::close(fd);
  });
  auto dispensed = client.Dispense("provider");
  peer.join();
  ::close(lfd);
  EXPECT_TRUE(dispensed.ok()) << dispensed.error().message();
}

TEST(PluginHostTest, TheChildInheritsNoDescriptorButTheStandardOnes) {
  TempDir dir;
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
  std::string out = dir.Path("fds");
  // The script looks in /proc for its own descriptors 0, 1 and 2 and both ends of the pipe, and
  // writes the numbers of those that exist to a file.
  std::string script = dir.Script(
      "fdcheck", "for fd in 0 1 2 " + std::to_string(leak[0]) + " " + std::to_string(leak[1]) +
                     "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done > " + out);
  Client client(ProviderConfig(script));
  // The script sends no handshake and exits, so Connect fails; the test only needs the script to
  // have run.
  EXPECT_FALSE(client.Connect().ok());
  ::close(leak[0]);
  ::close(leak[1]);
  // Only the standard descriptors were found, so neither pipe end reached the child, though both
  // were open in the parent while it started.
  EXPECT_EQ(ReadAll(out), "0 1 2 ");
}

TEST(PluginHostTest, ThePluginsStandardErrorGoesToTheGivenDescriptor) {
  TempDir dir;
  int errPipe[2];
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  ClientConfig config = ProviderConfig(
      dir.Script("noisy", "echo 'starting up' >&2; exec " + rpc::testing::SQLitePlugin()));
  config.Stderr = errPipe[1];
  auto s = StartProvider(std::move(config));
  ASSERT_TRUE(s.provider);
  // Lines written between the pump's reads all arrive, whole and in order.
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(s.provider->Schema().ok());
  // The read loop below ends only at end of file, which needs every write end closed: the child's
  // through Kill and the test's own through the close that follows.
  s.client->Kill();
  ::close(errPipe[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(errPipe[0]);
  EXPECT_NE(text.find("starting up\n"), std::string::npos) << text;
  // The SQLite plug-in logs this line once per Schema call, so counting whole copies shows that no
  // line was lost, split or merged.
  const std::string line = "[INFO][rpc.server] Schema method completed successfully subject=\n";
  int seen = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++seen;
  EXPECT_EQ(seen, kCalls) << text;
}

}  // namespace
}  // namespace quodra::platform::plugin
