// `quodra scan database` through the real binary where a scan cannot
// succeed: DynamoDB (described by its plug-in, never by this command), a
// SQL Server that cannot be reached, and on the test PostgreSQL server a
// collection cut short by --max-time and one refused by the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "support/process.h"

namespace quodra::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A loopback socket that listens and never accepts: connections it is
// sent wait in its queue, where the test can count them.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }
  bool Contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Stops listening: the port then refuses connections.
  void Close() {
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(ScanDatabaseFailuresE2E, DynamoDBScansMakeTheClientAndSendNothing) {
  Listener endpoint;
  const std::vector<std::string> base = {"scan", "database", "--database-type", "dynamodb", "--aws-region",
                                         "eu-west-1", "--aws-endpoint", "http://127.0.0.1:" + endpoint.port(),
                                         "--aws-access-key", "AKIDEXAMPLE", "--aws-secret-key", "wJalrSECRETKEY"};
  RunResult scan = RunQuodra(base);
  EXPECT_EQ(scan.exitCode, 1);
  EXPECT_NE(scan.err.find("🔍 Scanning DynamoDB for metadata..."), std::string::npos) << scan.err;
  EXPECT_NE(scan.out.find("failed to collect DynamoDB metadata: DynamoDB metadata collection has been moved to "
                          "RPC plugin architecture - use quodra-provider-dynamodb instead"),
            std::string::npos)
      << scan.out;

  std::vector<std::string> validate = base;
  validate.push_back("--validate-config");
  RunResult check = RunQuodra(validate);
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_EQ(check.err.find("Scanning DynamoDB"), std::string::npos);
  EXPECT_NE(check.out.find("DynamoDB metadata collection has been moved"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("failed to collect DynamoDB metadata"), std::string::npos);

  RunResult noRegion = RunQuodra({"scan", "database", "--database-type", "dynamodb"});
  EXPECT_EQ(noRegion.exitCode, 1);
  EXPECT_NE(noRegion.out.find("--aws-region is required for DynamoDB scans"), std::string::npos);

  for (const RunResult* r : {&scan, &check}) {
    EXPECT_EQ((r->out + r->err).find("wJalrSECRETKEY"), std::string::npos);
  }
  EXPECT_FALSE(endpoint.Contacted());
}

TEST(ScanDatabaseFailuresE2E, AnUnreachableSQLServerFailsAtThePingWithoutThePassword) {
  Listener server;
  const std::string port = server.port();
  server.Close();
  const std::string url = "sqlserver://sa:Sekr3t-pw@127.0.0.1:" + port;
  const auto start = Clock::now();
  for (const std::string& u : {url + "?database=app&encrypt=false", "mssql://sa:Sekr3t-pw@127.0.0.1:" + port}) {
    RunResult r = RunQuodra({"scan", "database", "--url", u});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("failed to ping database: mssql: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Connection refused"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(encryption was required)"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("Sekr3t-pw"), std::string::npos);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  // encrypt=true reaches the login as a requirement.
  RunResult encrypted = RunQuodra({"scan", "database", "--url", url + "?encrypt=true"});
  EXPECT_EQ(encrypted.exitCode, 1);
  EXPECT_NE(encrypted.out.find("(encryption was required)"), std::string::npos) << encrypted.out;

  struct Refused {
    std::string url, message;
  } refused[] = {
      {url + "?database=app&timeout=5", "unsupported SQL Server connection parameter: timeout"},
      {url + "/SQLEXPRESS", "SQL Server instance names are not supported"},
      {url + "?encrypt=disable", "invalid SQL Server encrypt parameter: disable"},
  };
  for (const Refused& c : refused) {
    RunResult r = RunQuodra({"scan", "database", "--url", c.url});
    EXPECT_EQ(r.exitCode, 1) << c.url;
    EXPECT_NE(r.out.find("failed to connect to database: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("Sekr3t-pw"), std::string::npos);
  }
}

// The test PostgreSQL server: a connection as the test role to `database`,
// and the URL the scan is given for it.
struct Postgres {
  std::string url;
  std::unique_ptr<platform::sql::DB> db;
};

Postgres ConnectPostgres(const std::string& database) {
  Postgres pg;
  pg.url = "postgres://" + Env("QUODRA_TEST_PG_USER") + ":" + Env("QUODRA_TEST_PG_PASSWORD") + "@" +
           Env("QUODRA_TEST_PG_HOST") + ":" + Env("QUODRA_TEST_PG_PORT") + "/" + database + "?sslmode=disable";
  pg.db = platform::sql::OpenPostgres({{"host", Env("QUODRA_TEST_PG_HOST")},
                                       {"port", Env("QUODRA_TEST_PG_PORT")},
                                       {"user", Env("QUODRA_TEST_PG_USER")},
                                       {"password", Env("QUODRA_TEST_PG_PASSWORD")},
                                       {"dbname", database}});
  return pg;
}

// A scratch database of the test role, dropped at the end.
class ScanDatabasePostgresE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("QUODRA_TEST_PG_HOST").empty()) GTEST_SKIP() << "no PostgreSQL test server";
    name_ = "scan_fail_" + std::to_string(::getpid());
    admin_ = ConnectPostgres(Env("QUODRA_TEST_PG_DATABASE"));
    ASSERT_FALSE(admin_.db->Exec(ctx_, "DROP DATABASE IF EXISTS " + name_).error());
    ASSERT_FALSE(admin_.db->Exec(ctx_, "CREATE DATABASE " + name_).error());
    scratch_ = ConnectPostgres(name_);
  }
  void TearDown() override {
    if (name_.empty()) return;
    scratch_.db.reset();
    EXPECT_FALSE(admin_.db->Exec(ctx_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").error());
  }
  const base::Context ctx_ = base::Context::Background();
  std::string name_;
  Postgres admin_, scratch_;
};

TEST_F(ScanDatabasePostgresE2E, MaxTimeEndsASlowCollectionWithTheTimeOut) {
  // version() of a schema the database's search path lists before
  // pg_catalog sleeps far past the one second the scan allows.
  ASSERT_FALSE(scratch_.db
                   ->ExecScript(ctx_, "CREATE SCHEMA slow; CREATE TABLE slow.items (id int);"
                                      "CREATE FUNCTION slow.version() RETURNS text LANGUAGE sql AS "
                                      "$$ SELECT pg_sleep(60)::text $$;"
                                      "ALTER DATABASE " + name_ + " SET search_path = slow, pg_catalog, public;")
                   .error());
  const auto start = Clock::now();
  RunResult r = RunQuodra({"scan", "database", "--url", scratch_.url, "--max-time", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(r.err.find("🔍 Scanning postgresql database for metadata..."), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("failed to collect metadata: failed to collect metadata: context deadline exceeded"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("✅ Metadata collection completed"), std::string::npos);
  EXPECT_EQ(r.out.find("\"database_name\""), std::string::npos);
}

TEST_F(ScanDatabasePostgresE2E, ARefusedCatalogueFailsWithTheServersPermissionError) {
  const std::string socket = Env("QUODRA_TEST_PG_ADMIN_SOCKET");
  if (socket.empty()) GTEST_SKIP() << "the test server's superuser socket is not known";
  ASSERT_FALSE(scratch_.db->Exec(ctx_, "CREATE TABLE items (id int)").error());
  // Only the owner of information_schema may take its rights away.
  auto owner = platform::sql::OpenPostgres(
      {{"host", socket}, {"port", Env("QUODRA_TEST_PG_PORT")}, {"user", "postgres"}, {"dbname", name_}});
  ASSERT_FALSE(owner->Exec(ctx_, "REVOKE SELECT ON information_schema.tables FROM PUBLIC").error());
  owner.reset();
  RunResult r = RunQuodra({"scan", "database", "--url", scratch_.url});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("failed to collect metadata: failed to collect metadata: ERROR: permission denied for "
                       "view tables (SQLSTATE 42501)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("✅ Metadata collection completed"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find(Env("QUODRA_TEST_PG_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace quodra::testing
