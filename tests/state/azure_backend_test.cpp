// The Azure Blob backend: its settings, and against azurite (which checks
// Shared Key signatures and metadata names as the service does) its
// authorisation, metadata, tags and lease lock.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cloud_azure.h"
#include "state/backend.h"
#include "state/backends/azure_backend.h"
#include "state/errors.h"
#include "state/state_lock.h"
#include "state/uuid.h"

namespace quodra::state::backends {
namespace {

namespace svc = testing::azuresvc;
using ::testing::HasSubstr;
using ::testing::Not;

base::Context Ctx() { return base::Context::Background(); }

// Settings that parse as they stand; each failing case below starts from these and removes or
// replaces only what it names.
base::Value::Map Minimal() {
  return {{"storage_account", "acct"}, {"container_name", "c"}, {"blob_name", "b"}, {"access_key", "a2V5"}};
}

// Table-driven: every case must make ParseAzureConfig fail with its own error code, which is
// checked through base::Is and not through the message text.
TEST(AzureConfig, RequiredAndFixedSettings) {
  struct Case {
    const char* name;
    base::Value::Map change;
    std::vector<std::string> drop;
    std::string code;
  } cases[] = {
      {"no account", {}, {"storage_account"}, "MISSING_STORAGE_ACCOUNT"},
      {"no container", {}, {"container_name"}, "MISSING_CONTAINER_NAME"},
      {"no blob", {}, {"blob_name"}, "MISSING_BLOB_NAME"},
      {"no credential", {}, {"access_key"}, "MISSING_AUTHENTICATION"},
      {"connection string without key or signature",
       {{"connection_string", "AccountName=acct;BlobEndpoint=http://x"}},
       {"access_key"},
       "MISSING_AUTHENTICATION"},
      {"tier in lower case", {{"access_tier", "hot"}}, {}, "INVALID_ACCESS_TIER"},
      {"unknown cloud", {{"environment", "AzureMoonCloud"}}, {}, "INVALID_ENVIRONMENT"},
      {"metadata name with a dash", {{"metadata", base::Value::Map{{"quodra-serial", "1"}}}}, {}, "INVALID_METADATA"},
      {"metadata name starting with a digit", {{"metadata", base::Value::Map{{"1x", "1"}}}}, {}, "INVALID_METADATA"},
      {"metadata value with a line break",
       {{"metadata", base::Value::Map{{"team", "a\r\nx-ms-meta-evil: 1"}}}},
       {},
       "INVALID_METADATA"},
  };
  for (const Case& c : cases) {
    base::Value::Map s = Minimal();
    // Keys are dropped before the changes are applied, so a case that removes the key and then
    // sets a connection string still ends up with no access_key.
    for (const auto& k : c.drop) s.erase(k);
    for (const auto& [k, v] : c.change) s[k] = v;
    auto cfg = ParseAzureConfig(s);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_TRUE(base::Is(cfg.error(), c.code)) << c.name << ": " << cfg.error().message();
  }
  // The lower-case tier is parsed again to pin the whole message, which lists the exact spellings
  // that are accepted.
  auto tier = ParseAzureConfig([] {
    auto s = Minimal();
    s["access_tier"] = "hot";
    return s;
  }());
  EXPECT_EQ(tier.error().message(), "invalid access_tier: must be one of: Hot, Cool, Archive");
}

// Numbers are truncated rather than rounded (45.9 gives 45, and 2.7 gives 2). Empty tier and
// environment strings fall back to Hot and AzurePublicCloud.
TEST(AzureConfig, ValuesAndDefaults) {
  base::Value::Map s = Minimal();
  s["lease_duration"] = 45.9;
  s["lease_break_delay"] = std::int64_t{3};  // an integer leaves the default
  s["access_tier"] = "";
  s["environment"] = "";
  s["timeout_seconds"] = 2.7;
  // Only string values are kept as metadata: "count" holds an integer and is absent from the
  // expected map below.
  s["metadata"] = base::Value::Map{{"team", "data"}, {"count", std::int64_t{1}}};
  auto cfg = ParseAzureConfig(s);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->LeaseDuration, 45);
  EXPECT_EQ(cfg->LeaseBreakDelay, 10);
  EXPECT_EQ(cfg->AccessTier, "Hot");
  EXPECT_EQ(cfg->Environment, "AzurePublicCloud");
  EXPECT_EQ(cfg->Timeout, 2);
  EXPECT_EQ(cfg->Metadata, (std::map<std::string, std::string>{{"team", "data"}}));
  // The account URL is taken from the environment's suffix, then from a connection string's
  // protocol, name and suffix, and then from an explicit endpoint, each step overriding the one
  // before.
  EXPECT_EQ(AzureAccountURL(*cfg), "https://acct.blob.core.windows.net");
  cfg->Environment = "AzureChinaCloud";
  EXPECT_EQ(AzureAccountURL(*cfg), "https://acct.blob.core.chinacloudapi.cn");
  cfg->ConnectionString = "DefaultEndpointsProtocol=http;AccountName=other;AccountKey=a2V5;EndpointSuffix=example.net";
  cfg->AccessKey.clear();
  EXPECT_EQ(AzureAccountURL(*cfg), "http://other.blob.example.net");
  cfg->Endpoint = "http://127.0.0.1:1/acct";
  EXPECT_EQ(AzureAccountURL(*cfg), "http://127.0.0.1:1/acct");
}

// The blob name is escaped per character (space to %20, '?' to %3F, '#' to %23) while its '/'
// stays a path separator, and the query follows after a single '?'.
TEST(AzureBlobClient, EncodesNamesInThePath) {
  auto client = platform::cloud::azure::BlobClient::New({"http://h/acct", "acct", "", "sig=x", {}});
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->URL("c", "env/a b?#.json", "comp=lease"), "http://h/acct/c/env/a%20b%3F%23.json?comp=lease");
}

// Every operation of a backend that was never configured fails the same way instead of reaching
// the service.
TEST(AzureBackendGate, EveryOperationNeedsConfigure) {
  AzureBackend b;
  EXPECT_TRUE(base::Is(b.Load(Ctx()).error(), "BACKEND_NOT_CONFIGURED"));
  EXPECT_TRUE(base::Is(b.Save(Ctx(), State{}), "BACKEND_NOT_CONFIGURED"));
  EXPECT_TRUE(base::Is(b.Lock(Ctx(), LockInfo{}), "BACKEND_NOT_CONFIGURED"));
  EXPECT_TRUE(base::Is(b.Unlock(Ctx(), "x"), "BACKEND_NOT_CONFIGURED"));
  EXPECT_TRUE(base::Is(b.Delete(Ctx()), "BACKEND_NOT_CONFIGURED"));
  EXPECT_TRUE(base::Is(b.Exists(Ctx()).error(), "BACKEND_NOT_CONFIGURED"));
  EXPECT_TRUE(base::Is(b.Validate(Ctx()), "BACKEND_NOT_CONFIGURED"));
}

// Each test gets its own uniquely named container in the emulator, so the blob name can stay the
// same across tests without one seeing another's state.
class AzureBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUODRA_REQUIRE_EMULATOR(svc::Endpoint(), "Azure Blob");
    container_ = testing::cloudsvc::UniqueName("quodra-az-");
    // CreateContainer returns an error value, so false means the container was made.
    ASSERT_FALSE(svc::CreateContainer(container_));
  }

  // The emulator settings with the container of this test; entries in `extra` replace keys of the
  // same name, and an empty string blanks a credential or endpoint.
  base::Value::Map Settings(base::Value::Map extra = {}) const {
    base::Value::Map s{{"storage_account", svc::Account()}, {"container_name", container_},
                       {"blob_name", "env/quodra.qdstate"}, {"endpoint", svc::Endpoint()},
                       {"access_key", svc::Key()}};
    for (auto& [k, v] : extra) s[k] = v;
    return s;
  }

  // A failed Configure is recorded as a non-fatal failure, but the backend is still returned so
  // the test can go on to show what follows.
  std::unique_ptr<AzureBackend> Open(base::Value::Map extra = {}) const {
    auto b = NewAzureBackend();
    base::Error err = b->Configure(Ctx(), Settings(std::move(extra)));
    EXPECT_FALSE(err) << err.message();
    return b;
  }

  // The serial is the field the tests compare after Load. The Quodra version is read back from the
  // blob's metadata headers.
  static State Doc(std::int64_t serial) {
    State s;
    s.Version = 1;
    s.Serial = serial;
    s.Lineage = "lineage-\u00fc";  // header values are ASCII: sent encoded
    s.Quodra = "0.1.2-beta";
    return s;
  }

  // Goes around the backend to the state blob itself, to see the headers, tags and lease state
  // that the service holds.
  platform::http::Response Raw(const std::string& method, const std::string& query) const {
    return *svc::Client()->Send(Ctx(), method, container_, "env/quodra.qdstate", query);
  }

  std::string container_;
};

// The key is well-formed but wrong, so the signature is refused with a 403 during the container
// check that Configure makes. A missing container gets its own code.
TEST_F(AzureBackendTest, SharedKeyIsChecked) {
  auto b = NewAzureBackend();
  // A valid key of the right length that is not the account's.
  base::Error err = b->Configure(Ctx(), Settings({{"access_key", base::Base64Encode(std::string(64, 'k'))}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Azure container validation failed: container validation failed with status 403");
  EXPECT_TRUE(base::Is(NewAzureBackend()->Configure(Ctx(), Settings({{"container_name", "absent"}})),
                       "CONTAINER_NOT_FOUND"));
}

// The user's QUODRA_SERIAL entry collides with the backend's own serial name; the HEAD below shows
// the saved serial 4 in that header, not "user".
TEST_F(AzureBackendTest, SavesWithMetadataAndTagsAndLoadsBack) {
  auto b = Open({{"metadata", base::Value::Map{{"team", "data"}, {"QUODRA_SERIAL", "user"}}},
                 {"tags", base::Value::Map{{"env", "prod one"}}}});
  EXPECT_FALSE(*b->Exists(Ctx()));
  EXPECT_TRUE(IsStateError(b->Load(Ctx()).error(), ErrStateNotFound));
  ASSERT_FALSE(b->Save(Ctx(), Doc(4)));
  auto loaded = b->Load(Ctx());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Serial, 4);
  // UpdatedAt comes from the service on Load, so it is compared with now (within ten minutes)
  // rather than with the document, which set none.
  EXPECT_LT(std::abs(loaded->UpdatedAt.unixSeconds - base::Time::Now().unixSeconds), 600);

  auto head = Raw("HEAD", "");
  EXPECT_EQ(head.Header("x-ms-meta-quodra_serial"), "4");
  // The non-ASCII ü travels as percent-encoded UTF-8, because header values are ASCII.
  EXPECT_EQ(head.Header("x-ms-meta-quodra_lineage"), "lineage-%C3%BC");
  EXPECT_EQ(head.Header("x-ms-meta-quodra_version"), "0.1.2-beta");
  EXPECT_EQ(head.Header("x-ms-meta-team"), "data");
  auto tags = Raw("GET", "comp=tags");
  // A space inside a tag value is stored as it is.
  EXPECT_THAT(tags.body, HasSubstr("<Key>env</Key><Value>prod one</Value>"));

  EXPECT_TRUE(*b->Exists(Ctx()));
  ASSERT_FALSE(b->Delete(Ctx()));
  EXPECT_FALSE(*b->Exists(Ctx()));
  EXPECT_FALSE(b->Delete(Ctx()));  // nothing to delete: 404 is no error
}

// A SAS token works whether or not it starts with '?', for reads, writes and the lease alike.
TEST_F(AzureBackendTest, SharedAccessSignatureWithOrWithoutQuestionMark) {
  for (const std::string& sas : {svc::AccountSAS(), "?" + svc::AccountSAS()}) {
    auto b = Open({{"access_key", ""}, {"sas_token", sas}});
    ASSERT_FALSE(b->Save(Ctx(), Doc(2)));
    EXPECT_EQ(b->Load(Ctx())->Serial, 2);
    LockInfo info = NewLockInfo("test", "");
    ASSERT_FALSE(b->Lock(Ctx(), info));
    ASSERT_FALSE(b->Unlock(Ctx(), info.ID));
  }
  // A connection string carries the key (and the endpoint) as well.
  auto b = Open({{"access_key", ""}, {"endpoint", ""},
                 {"connection_string", "DefaultEndpointsProtocol=http;AccountName=" + svc::Account() +
                                           ";AccountKey=" + svc::Key() + ";BlobEndpoint=" + svc::Endpoint() + ";"}});
  // This reads serial 2, which the last pass of the loop saved to the same blob.
  EXPECT_EQ(b->Load(Ctx())->Serial, 2);
}

// Port 1 refuses the connection, so Configure fails at the container check. The message names the
// request's query, but not the signature carried in the SAS.
TEST_F(AzureBackendTest, TransportErrorsNameNoSignature) {
  const std::string sas = svc::AccountSAS();
  auto b = NewAzureBackend();
  base::Error err = b->Configure(Ctx(), Settings({{"access_key", ""}, {"sas_token", sas},
                                                  {"endpoint", "http://127.0.0.1:1/devstoreaccount1"}}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("restype=container"));
  EXPECT_THAT(err.message(), Not(HasSubstr("sig=")));
}

// Locking before any state exists creates a blob only to hold the lease.
TEST_F(AzureBackendTest, LockOnANewBlobThenSaveAndRelease) {
  auto holder = Open();
  auto other = Open();
  LockInfo info = NewLockInfo("apply", "");
  ASSERT_FALSE(holder->Lock(Ctx(), info));
  // The empty blob made for the lease is no state.
  EXPECT_FALSE(*other->Exists(Ctx()));
  EXPECT_TRUE(IsStateError(other->Load(Ctx()).error(), ErrStateNotFound));
  EXPECT_TRUE(IsStateError(other->Lock(Ctx(), NewLockInfo("apply", "")), ErrStateLocked));
  // Writes of another instance meet the lease; the holder's pass.
  EXPECT_TRUE(other->Save(Ctx(), Doc(1)));
  ASSERT_FALSE(holder->Save(Ctx(), Doc(1)));
  ASSERT_FALSE(holder->Unlock(Ctx(), info.ID));
  ASSERT_FALSE(other->Save(Ctx(), Doc(2)));
  EXPECT_EQ(holder->Load(Ctx())->Serial, 2);
}

// A 15-second lease is still held after 20 seconds, so the holder renews it while the lock lasts;
// this test takes more than 20 seconds.
TEST_F(AzureBackendTest, LeaseOutlivesItsDurationWhileHeld) {
  auto holder = Open({{"lease_duration", 15.0}});
  auto other = Open({{"lease_duration", 15.0}});
  ASSERT_FALSE(holder->Save(Ctx(), Doc(1)));
  LockInfo info = NewLockInfo("rm", "");
  ASSERT_FALSE(holder->Lock(Ctx(), info));
  std::this_thread::sleep_for(std::chrono::seconds(20));
  EXPECT_TRUE(IsStateError(other->Lock(Ctx(), NewLockInfo("rm", "")), ErrStateLocked));
  ASSERT_FALSE(holder->Save(Ctx(), Doc(2)));
  ASSERT_FALSE(holder->Unlock(Ctx(), info.ID));
  LockInfo next = NewLockInfo("rm", "");
  ASSERT_FALSE(other->Lock(Ctx(), next));
  ASSERT_FALSE(other->Unlock(Ctx(), next.ID));
}

// A renewal that fails while the lock is held (here the lease was broken
// and taken by another party through the service's own lease API) makes
// the holder's next writes fail, naming the renewal.
TEST_F(AzureBackendTest, FailedRenewalFailsTheNextWrite) {
  auto holder = Open({{"lease_duration", 15.0}});
  ASSERT_FALSE(holder->Save(Ctx(), Doc(1)));
  LockInfo info = NewLockInfo("rm", "");
  ASSERT_FALSE(holder->Lock(Ctx(), info));
  auto raw = svc::Client();
  // A break period of 0 ends the holder's lease at once.
  auto broken = raw->Send(Ctx(), "PUT", container_, "env/quodra.qdstate", "comp=lease",
                          {{"x-ms-lease-action", "break"}, {"x-ms-lease-break-period", "0"}});
  ASSERT_TRUE(broken.ok());
  ASSERT_EQ(broken->status, 202) << broken->body;
  const std::string other = NewUUID();
  // A duration of -1 makes the other party's lease infinite, so it outlasts the whole test.
  auto taken = raw->Send(Ctx(), "PUT", container_, "env/quodra.qdstate", "comp=lease",
                         {{"x-ms-lease-action", "acquire"}, {"x-ms-lease-duration", "-1"},
                          {"x-ms-proposed-lease-id", other}});
  ASSERT_TRUE(taken.ok());
  ASSERT_EQ(taken->status, 201) << taken->body;

  // The first renewal comes about half a lease after the lock; until then
  // the writes meet the other lease at the service.
  const std::string renewal = "the state lease could not be renewed";
  // Polls for up to 120 seconds. Every save must fail, first at the foreign lease and then, after
  // the renewal has failed, with the renewal error, which ends the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  base::Error save;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    save = holder->Save(Ctx(), Doc(2));
    ASSERT_TRUE(save) << "a save passed a lease held by another";
  } while (save.message().find(renewal) == std::string::npos && std::chrono::steady_clock::now() < deadline);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(save.message().rfind("failed to save state to Azure: " + renewal, 0), 0u) << save.message();
  base::Error del = holder->Delete(Ctx());
  EXPECT_EQ(del.message().rfind("failed to delete state from Azure: " + renewal, 0), 0u) << del.message();
  // A fresh instance still reads serial 1, so none of the holder's later saves reached the blob.
  EXPECT_EQ(Open()->Load(Ctx())->Serial, 1);

  // Best effort: the lease may already be gone.
  (void)raw->Send(Ctx(), "PUT", container_, "env/quodra.qdstate", "comp=lease",
                  {{"x-ms-lease-action", "release"}, {"x-ms-lease-id", other}});
}

// With leasing off, Lock never contends: taking it twice and unlocking any id all pass.
TEST_F(AzureBackendTest, LeasingOffTakesNoLock) {
  auto b = Open({{"enable_leasing", false}});
  ASSERT_FALSE(b->Lock(Ctx(), NewLockInfo("x", "")));
  ASSERT_FALSE(b->Lock(Ctx(), NewLockInfo("x", "")));
  ASSERT_FALSE(b->Unlock(Ctx(), "anything"));
  EXPECT_EQ(Raw("HEAD", "").status, 404);  // no blob was made for a lease
}

// Tag keys and values are escaped in the tags document. azurite refuses
// these characters in tags, so the document is checked as sent, at a peer
// that records the requests.
TEST(AzureBackendTags, KeysAndValuesAreEscapedInTheDocument) {
  // A local peer stands in for the service. GETs get 200, PUTs other than comp=tags get 201, and
  // tag PUTs get 204 with their body recorded.
  httplib::Server peer;
  std::mutex mu;
  std::vector<std::string> tagDocuments;
  peer.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  peer.Put(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("comp") != "tags") {
      res.status = 201;
      return;
    }
    // The handlers run on the server's threads, so the recorded documents are guarded while the
    // test thread waits.
    std::lock_guard lock(mu);
    tagDocuments.push_back(req.body);
    res.status = 204;
  });
  // Binds to a free port first, so the endpoint below is known before listening starts on the
  // serving thread.
  const int port = peer.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { peer.listen_after_bind(); });

  auto b = NewAzureBackend();
  base::Value::Map settings = Minimal();
  settings["endpoint"] = "http://127.0.0.1:" + std::to_string(port) + "/acct";
  settings["tags"] = base::Value::Map{{"R&D <team>", "\"it's\" a<b>&c"}, {"plain", "text"}};
  base::Error err = b->Configure(Ctx(), settings);
  ASSERT_FALSE(err) << err.message();
  State s;
  s.Serial = 1;
  EXPECT_FALSE(b->Save(Ctx(), s));
  b.reset();  // its kept-alive connection closes, so the peer stops at once
  peer.stop();
  serving.join();

  // A single Save sends one tags document. &, <, >, " and ' become entities in keys and values
  // alike, and the tags appear in key order.
  ASSERT_EQ(tagDocuments.size(), 1u);
  EXPECT_EQ(tagDocuments[0],
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Tags><TagSet>"
            "<Tag><Key>R&amp;D &lt;team&gt;</Key><Value>&quot;it&apos;s&quot; a&lt;b&gt;&amp;c</Value></Tag>"
            "<Tag><Key>plain</Key><Value>text</Value></Tag>"
            "</TagSet></Tags>");
}

}  // namespace
}  // namespace quodra::state::backends
