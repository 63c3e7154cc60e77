// The SQL Server driver without a server: the batches it sends for bound
// values, the texts it reads cells as, and what it does against a closed
// port and against a listener that never finishes the login.
#define MSDBLIB 1
#include <sybfront.h>
#include <sybdb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sql/driver.h"
#include "platform/sql/sql.h"
#include "support/git_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::platform::sql {
namespace {

using Clock = std::chrono::steady_clock;

// The expected batches show the rules. The statement and every text become N'' literals with each
// quote doubled, and a null is declared nvarchar(max). An unsigned value beyond bigint is declared
// decimal(20,0), and bytes are written as 0x followed by upper-case hex, even when empty.
TEST(SQLServerBatchTest, ValuesTravelAsTypedParametersOfSpExecutesql) {
  struct Case {
    const char* name;
    std::string sql;
    Params params;
    std::string batch;
  } cases[] = {
      {"no values", "SELECT 1", {}, "SELECT 1"},
      {"every kind",
       "SELECT @p1, @p2, @p3, @p4, @p5, @p6",
       {nullptr, true, std::int64_t{-42}, 1.5, std::string("it's"), base::Value::Bytes({0xde, 0x01})},
       "EXEC sp_executesql N'SELECT @p1, @p2, @p3, @p4, @p5, @p6', N'@p1 nvarchar(max), @p2 bit, @p3 bigint, "
       "@p4 float, @p5 nvarchar(max), @p6 varbinary(max)', @p1 = NULL, @p2 = 1, @p3 = -42, @p4 = 1.5, "
       "@p5 = N'it''s', @p6 = 0xDE01"},
      {"a quote in the statement and an injection attempt in a value",
       "SELECT name FROM t WHERE note = 'x' AND name = @p1",
       {std::string("'; DROP TABLE t; --")},
       "EXEC sp_executesql N'SELECT name FROM t WHERE note = ''x'' AND name = @p1', N'@p1 nvarchar(max)', "
       "@p1 = N'''; DROP TABLE t; --'"},
      {"unsigned beyond bigint", "SELECT @p1", {std::uint64_t{18446744073709551615u}},
       "EXEC sp_executesql N'SELECT @p1', N'@p1 decimal(20,0)', @p1 = 18446744073709551615"},
      {"empty bytes and text", "SELECT @p1, @p2", {base::Value::Bytes({}), std::string()},
       "EXEC sp_executesql N'SELECT @p1, @p2', N'@p1 varbinary(max), @p2 nvarchar(max)', @p1 = 0x, @p2 = N''"},
  };
  for (const Case& c : cases) {
    auto batch = internal::SQLServerBatch(c.sql, c.params);
    ASSERT_TRUE(batch.ok()) << c.name << ": " << batch.error().message();
    EXPECT_EQ(*batch, c.batch) << c.name;
  }
  // A text holding a NUL, or a float that is not finite such as NaN, cannot be written into the
  // batch, so an error is returned instead.
  EXPECT_EQ(internal::SQLServerBatch("SELECT @p1", {std::string("a\0b", 3)}).error().message(),
            "sql: SQL Server texts cannot hold NUL characters");
  EXPECT_EQ(internal::SQLServerBatch("SELECT @p1", {std::nan("")}).error().message(),
            "sql: SQL Server cannot store a number that is not finite");
}

TEST(SQLServerCellTest, ReadsCellsAsText) {
  const DBINT i = -7;
  const DBFLT8 f = 2.25;
  const DBBIT bit = 1;
  const BYTE bytes[] = {0xca, 0xfe};
  const char text[] = "naïve";
  // 2024-02-29 13:45:30 as days since 1900 and 1/300 seconds.
  const DBDATETIME when{45349, (13 * 3600 + 45 * 60 + 30) * 300};
  struct Case {
    int type;
    const void* data;
    int length;
    std::optional<std::string> want;
  } cases[] = {
      {SYBINT4, &i, 4, "-7"},
      {SYBFLT8, &f, 8, "2.25"},
      {SYBBIT, &bit, 1, "1"},
      {SYBVARBINARY, bytes, 2, "cafe"},
      {SYBVARCHAR, text, static_cast<int>(sizeof text - 1), std::string(text)},
      {SYBVARCHAR, text, 0, std::string()},
      {SYBDATETIME, &when, sizeof when, "2024-02-29 13:45:30"},
      {SYBINT4, nullptr, 0, std::nullopt},
  };
  // A zero length with data present reads as an empty text, while a null data pointer reads as no
  // value at all, which is how a null cell is told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(internal::SQLServerCellText(c.type, static_cast<const std::uint8_t*>(c.data), c.length), c.want)
        << "type " << c.type;
  }
}

// A loopback TCP listener that plays the start of a SQL Server login: it
// reads the client's pre-login message (noting the encryption it asks
// for), optionally answers that the server cannot encrypt, and then says
// nothing more.
class FakeServer {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, read back through getsockname.
  // The serving thread starts last, after port_ is set.
  explicit FakeServer(bool answerNoEncryption) : answer_(answerNoEncryption) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ lets Serve leave its loops within one 50 ms poll before the join. Accepted
  // sockets stay open until here, so the client sees a peer that is silent, not one that has
  // closed.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  unsigned port() const { return port_; }
  // The encryption option of the last pre-login message; -1 before one.
  int encryptionAsked() const { return encryption_; }

 private:
  // Serve handles one client at a time and never reads from a client again after its pre-login
  // message, so a client that goes on to its login waits for an answer that never comes.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      clients_.push_back(c);
      unsigned char buf[4096];
      std::size_t got = 0;
      // The header's length field says how much the pre-login message holds.
      while (!stop_ && (got < 8 || got < static_cast<std::size_t>(buf[2] << 8 | buf[3]))) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::read(c, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Option tokens: type, offset (2 bytes), length (2 bytes); 0xff ends them.
      for (std::size_t t = 8; t + 5 <= got && buf[t] != 0xff; t += 5) {
        // Offsets count from the end of the eight-byte header, so 8 is added to find the option's
        // bytes in buf. The first byte of option type 0x01 is kept only if it has arrived.
        const std::size_t offset = 8 + (buf[t + 1] << 8 | buf[t + 2]);
        if (buf[t] == 0x01 && offset < got) encryption_ = buf[offset];
      }
      // The reply is written once per accepted client, right after its pre-login is read, and
      // nothing follows it.
      if (answer_) {
        // Version 15.0 and "encryption not supported".
        const unsigned char reply[] = {0x04, 0x01, 0x00, 26, 0x00, 0x00, 0x01, 0x00,
                                       0x00, 0x00, 11,   0x00, 6,    0x01, 0x00, 17,
                                       0x00, 1,    0xff, 0x0f, 0x00, 0x07, 0xd0, 0x00,
                                       0x00, 0x02};
        EXPECT_EQ(::write(c, reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
      }
    }
  }
  bool answer_;
  int fd_ = -1;
  unsigned port_ = 0;
  // stop_ and encryption_ are atomic because the test thread sets or reads them while Serve runs
  // on its own thread.
  std::atomic<bool> stop_{false};
  std::atomic<int> encryption_{-1};
  // Only the serving thread adds to clients_; the destructor reads it only after the join.
  std::vector<int> clients_;
  std::thread thread_;
};

// Login parameters for a server on the given loopback port. Each test below checks that the
// password given here never shows up in an error message.
SQLServerParams Login(unsigned port) {
  return {.host = "127.0.0.1", .port = port, .user = "sa", .password = "Sekr3t-pw", .database = "app"};
}

TEST(SQLServerConnectTest, ClosedPortFailsCleanlyWithoutThePassword) {
  // With no listener on the port the connection is refused. That must count as a connect failure,
  // carry the driver's mssql prefix and leave no connection counted as open.
  auto db = OpenSQLServer(Login(quodra::testing::FreeLoopbackPort()));
  const auto start = Clock::now();
  base::Error err = db->Ping(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsConnectFailure(err));
  EXPECT_NE(err.message().find("mssql: "), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("Sekr3t-pw"), std::string::npos);
  // The whole refused attempt must end well inside ten seconds instead of waiting out a time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(db->openConnections(), 0);
}

TEST(SQLServerConnectTest, ASilentServerIsLeftAtTheDeadlineTheCancelOrTheConnectTimeOut) {
  FakeServer server(false);
  {
    auto db = OpenSQLServer(Login(server.port()));
    // The context's 1.5-second deadline ends the wait on the silent server, and eight seconds
    // bounds how long that may take.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
    const auto start = Clock::now();
    base::Error err = db->Ping(ctx);
    EXPECT_EQ(err.message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  }
  {
    auto db = OpenSQLServer(Login(server.port()));
    auto ctx = base::Context::WithCancel(base::Context::Background());
    // Cancelling from another thread after 300 ms must end the Ping that is still blocked in the
    // login.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx.Cancel();
    });
    base::Error err = db->Ping(ctx);
    canceller.join();
    EXPECT_EQ(err.message(), "context canceled");
  }
  {
    SQLServerParams p = Login(server.port());
    // With neither a deadline nor a cancel, only connectTimeout ends the attempt, and its error
    // counts as a connect failure.
    p.connectTimeout = std::chrono::seconds(1);
    auto db = OpenSQLServer(p);
    base::Error err = db->Ping(base::Context::Background());
    EXPECT_EQ(err.message(), "mssql: connection timed out");
    EXPECT_TRUE(IsConnectFailure(err));
  }
}

TEST(SQLServerConnectTest, RequiredEncryptionIsAskedForAndRefusedWhenTheServerCannotEncrypt) {
  testing::TempDir tmp;
  // TMPDIR points at an empty directory, so the check at the end can see whether the driver left
  // any file behind.
  testing::ScopedEnv env("TMPDIR", tmp.path().string());
  for (bool required : {false, true}) {
    // Each round gets a fresh server that answers it cannot encrypt, and the two-second
    // connectTimeout ends the round that goes on waiting.
    FakeServer server(true);
    SQLServerParams p = Login(server.port());
    p.requireEncryption = required;
    p.connectTimeout = std::chrono::seconds(2);
    auto db = OpenSQLServer(p);
    base::Error err = db->Ping(base::Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().find("Sekr3t-pw"), std::string::npos);
    if (required) {
      // "Encryption on" in the pre-login; the refusal comes at once.
      EXPECT_EQ(server.encryptionAsked(), 1);
      EXPECT_NE(err.message().find("(encryption was required)"), std::string::npos) << err.message();
    } else {
      // Without the requirement the login goes on in the clear and waits.
      EXPECT_NE(server.encryptionAsked(), 1);
      EXPECT_EQ(err.message(), "mssql: connection timed out");
    }
  }
  // The settings file of the required login is gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace quodra::platform::sql
