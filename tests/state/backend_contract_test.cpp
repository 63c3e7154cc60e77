// One body of tests run against every state backend kind, each with the
// behaviour its kind declares where kinds differ. Contending holders and
// killed writers are other processes: this test binary run again in a
// helper role (BackendContractHelper.Run, driven by QUODRA_CONTRACT_*).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/spawn.h"
#include "platform/cloud_azure.h"
#include "platform/cloud_fake_gcs.h"
#include "platform/cloud_fake_s3.h"
#include "platform/fake_corvelstrand.h"
#include "platform/cloud_services.h"
#include "platform/sql_services.h"
#include "state/backend.h"
#include "state/errors.h"
#include "state/state_json.h"
#include "state/state_lock.h"

namespace quodra::state {
namespace {

namespace fs = std::filesystem;
using testing::sqlsvc::ScratchDatabase;

base::Context Ctx() { return ScratchDatabase::Ctx(); }

// How a kind answers where the contract lets kinds differ.
struct Traits {
  std::string kind;
  bool notFoundIsFresh;        // Load of nothing: a fresh state instead of ErrStateNotFound
  bool deleteMissingFails;     // Delete of nothing: ErrStateNotFound
  bool deadHolderReleased;     // a killed holder's lock is free at once
  enum class Times { Kept, UpdatedFromFile, FromRow, FromServer } times;
  std::string variant = "";        // one of several setups of the kind
  bool lowerSerialRefused = false;  // Save of a lower serial: NEWER_STATE_EXISTS
  bool noLock = false;              // Lock always succeeds: nothing to contend for
  // The storage keeps a write whose client died half-way (s3rver writes a
  // PUT body as it arrives, where S3 stores an object only whole), so a
  // killed writer can leave a torn document that is the emulator's, not the
  // backend's.
  bool tornByEmulator = false;
  bool holderNamed = true;          // LockHolder names who holds the lock
  bool foreignUnlockFails = false;  // Unlock with an id that holds nothing is an error (the service's)

  std::string name() const { return kind + variant; }
};

const Traits kTraits[] = {
    {"local", false, false, true, Traits::Times::UpdatedFromFile},
    {"postgres", false, false, false, Traits::Times::FromRow},
    {"mysql", false, true, false, Traits::Times::FromServer},
    {"sqlite", true, false, false, Traits::Times::Kept},
    {"dynamodb", false, false, false, Traits::Times::Kept, "", true},
    // S3 locked through a DynamoDB table, and S3 alone (against a peer that
    // enforces the conditional writes its saves then use).
    {"s3", false, false, false, Traits::Times::UpdatedFromFile, "_lock_table", false, false, true},
    {"s3", false, false, false, Traits::Times::UpdatedFromFile, "_no_lock", false, true},
    // A lease on the state blob: it does not record its holder, and the
    // service refuses a release with an id that is not a lease id.
    {"azure", false, false, false, Traits::Times::UpdatedFromFile, "", false, false, false, false, true},
    // A lock object holding the lock record, in a peer that follows the JSON API.
    {"gcs", false, false, false, Traits::Times::UpdatedFromFile},
    // The hosted service through a stand-in: no lock at all.
    {"corvelstrand", false, false, false, Traits::Times::Kept, "", false, true},
};

// The storage one test uses, and the settings that reach it (also from
// another process).
class Storage {
 public:
  explicit Storage(const Traits& traits) : kind_(traits.kind) {
    const std::string& kind = traits.kind;
    dir_ = fs::temp_directory_path() / testing::sqlsvc::UniqueName("quodra_contract_");
    fs::create_directories(dir_);
    namespace cloud = testing::cloudsvc;
    if (kind == "dynamodb") {
      if (cloud::DynamoDBEndpoint().empty()) return;
      const std::string table = cloud::UniqueName("quodra_state_"), locks = cloud::UniqueName("quodra_locks_");
      if (cloud::CreateTable(table) || cloud::CreateTable(locks)) return;
      settings_ = {{"table", table}, {"lock_table", locks}, {"endpoint", cloud::DynamoDBEndpoint()},
                   {"access_key", cloud::kDynamoAccessKey}, {"secret_key", cloud::kDynamoSecretKey}};
    } else if (kind == "s3" && traits.noLock) {
      fakeS3_ = std::make_unique<cloud::FakeS3>();
      settings_ = {{"bucket", "contract"}, {"key", "state.json"}, {"endpoint", fakeS3_->Endpoint()},
                   {"force_path_style", true}, {"access_key", "id"}, {"secret_key", "secret"}};
    } else if (kind == "s3") {
      if (cloud::S3Endpoint().empty() || cloud::DynamoDBEndpoint().empty()) return;
      const std::string bucket = cloud::UniqueName("quodra-contract-"), locks = cloud::UniqueName("quodra_locks_");
      if (cloud::CreateBucket(bucket) || cloud::CreateTable(locks)) return;
      settings_ = {{"bucket", bucket}, {"key", "env/quodra.qdstate"}, {"endpoint", cloud::S3Endpoint()},
                   {"force_path_style", true}, {"dynamodb_table", locks},
                   {"dynamodb_endpoint", cloud::DynamoDBEndpoint()}, {"access_key", cloud::kS3AccessKey},
                   {"secret_key", cloud::kS3SecretKey}};
    } else if (kind == "azure") {
      namespace az = testing::azuresvc;
      if (az::Endpoint().empty()) return;
      const std::string container = cloud::UniqueName("quodra-contract-");
      if (az::CreateContainer(container)) return;
      settings_ = {{"storage_account", az::Account()}, {"container_name", container},
                   {"blob_name", "env/quodra.qdstate"}, {"endpoint", az::Endpoint()},
                   {"access_key", az::Key()}};
    } else if (kind == "gcs") {
      fakeGCS_ = std::make_unique<cloud::FakeGCS>();
      fakeGCS_->AddBucket("contract");
      settings_ = {{"project_id", "contract"}, {"bucket_name", "contract"}, {"object_name", "env/quodra.qdstate"},
                   {"oauth2_token", fakeGCS_->token()}, {"endpoint", fakeGCS_->Endpoint()}};
    } else if (kind == "corvelstrand") {
      fakeHosted_ = std::make_unique<cloud::FakeCorvelStrand>();
      settings_ = {{"api_key", fakeHosted_->key()}, {"api_url", fakeHosted_->URL()}, {"environment_id", "contract"}};
    } else if (kind == "local") {
      settings_ = {{"path", (dir_ / "state.qdstate").string()}};
    } else if (kind == "sqlite") {
      settings_ = {{"database_path", (dir_ / "state.db").string()}};
    } else {
      auto server = kind == "postgres" ? testing::sqlsvc::Postgres() : testing::sqlsvc::MySQL();
      if (!server) return;
      db_ = std::make_unique<ScratchDatabase>(
          kind == "postgres" ? ScratchDatabase::Kind::Postgres : ScratchDatabase::Kind::MySQL, *server);
      settings_ = {{"host", server->host},   {"port", std::stoll(server->port)},
                   {"database", db_->name()}, {"username", server->user},
                   {"password", server->password}};
      if (kind == "postgres") settings_.emplace("ssl_mode", "disable");
    }
    available_ = true;
  }
  ~Storage() { fs::remove_all(dir_); }

  bool available() const { return available_; }
  const fs::path& dir() const { return dir_; }
  const base::Value::Map& settings() const { return settings_; }

  std::unique_ptr<Backend> Open() const {
    auto b = CreateBackend(kind_);
    EXPECT_TRUE(b.ok());
    // The PostgreSQL password's audited read goes to standard output.
    ::testing::internal::CaptureStdout();
    base::Error err = (*b)->Configure(Ctx(), settings_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.message();
    return std::move(b).value();
  }

 private:
  std::string kind_;
  fs::path dir_;
  base::Value::Map settings_;
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<testing::cloudsvc::FakeS3> fakeS3_;
  std::unique_ptr<testing::cloudsvc::FakeGCS> fakeGCS_;
  std::unique_ptr<testing::cloudsvc::FakeCorvelStrand> fakeHosted_;
  bool available_ = false;
};

// A document of about `padding` bytes and more, with outputs, enrichment
// and text that needs escaping; the same serial always gives the same one.
State Fixture(std::int64_t serial, std::size_t padding = 0) {
  State s;
  s.Version = 1;
  s.Serial = serial;
  s.Lineage = "lineage-ü-" + std::to_string(serial % 7);
  s.Terraform = "1.5.7";
  s.Quodra = "0.1.2-beta";
  ResourceState r;
  r.Type = "postgres_table";
  r.Name = "t\u00e9st";
  r.Provider = "postgres";
  r.Mode = "managed";
  r.Pattern = "create";
  ResourceInstance inst;
  inst.Status = "created";
  inst.Attributes = ValueMap{{"comment", base::Value("Grüße <b>&</b> \"quoted\" \\ 日本 ✓")},
                             {"count", base::Value(std::int64_t{42})},
                             {"ratio", base::Value(0.25)},
                             {"serial", base::Value(serial)},
                             {"padding", base::Value(std::string(padding, 'x'))}};
  inst.CreatedAt = base::Time::FromUnix(1700000000, 123456000);
  inst.UpdatedAt = inst.CreatedAt;
  r.Instances.push_back(inst);
  s.Resources.push_back(r);
  s.Outputs["endpoint"] = Output{base::Value("db.example:5432"), "string", false, "where"};
  s.Outputs["secret"] = Output{base::Value("s3cr\u00eat"), "string", true, ""};
  s.Backend.Type = "contract";
  s.Backend.Config = ValueMap{{"k", base::Value("v")}};
  s.Metadata["owner"] = base::Value("team ø");
  s.AddEnrichmentFlag("scanned");
  s.Enrichment->LastEnrichedAt = base::Time::FromUnix(1710000050);
  s.CreatedAt = base::Time::FromUnix(1710000000, 654321000);
  s.UpdatedAt = base::Time::FromUnix(1710000100, 111111000);
  return s;
}

// `loaded` equals `saved` up to what the kind replaces on Load.
void ExpectSameDocument(const Traits& t, const State& saved, const State& loaded) {
  State expected = saved;
  switch (t.times) {
    case Traits::Times::Kept:
    case Traits::Times::FromRow:  // the row holds the document's own times (microseconds)
      break;
    case Traits::Times::UpdatedFromFile:
      expected.UpdatedAt = loaded.UpdatedAt;
      EXPECT_LT(std::abs(loaded.UpdatedAt.unixSeconds - base::Time::Now().unixSeconds), 600);
      break;
    case Traits::Times::FromServer:
      expected.CreatedAt = loaded.CreatedAt;
      expected.UpdatedAt = loaded.UpdatedAt;
      EXPECT_LT(std::abs(loaded.UpdatedAt.unixSeconds - base::Time::Now().unixSeconds), 600);
      break;
  }
  EXPECT_EQ(EncodeState(loaded), EncodeState(expected));
}

// ---- the helper role ----

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

TEST(BackendContractHelper, Run) {
  const std::string role = Env("QUODRA_CONTRACT_ROLE");
  if (role.empty()) GTEST_SKIP() << "runs only as another process of the contract tests";
  const std::string out = Env("QUODRA_CONTRACT_OUT");
  auto settings = base::ParseJSON(Env("QUODRA_CONTRACT_SETTINGS"));
  ASSERT_TRUE(settings.ok());
  auto backend = CreateBackend(Env("QUODRA_CONTRACT_KIND"));
  ASSERT_TRUE(backend.ok());
  // A failure to set up is reported as the helper's result, so that the
  // test says why rather than that the helper exited.
  if (base::Error err = (*backend)->Configure(Ctx(), settings->as_map())) {
    WriteFile(out, "ERROR " + err.message());
    return;
  }
  if (role == "lock") {
    LockInfo info;
    info.ID = Env("QUODRA_CONTRACT_ID");
    info.Operation = "contract";
    info.Who = "holder-" + info.ID;
    info.Created = base::Time::NowUTC();
    base::Error err = (*backend)->Lock(Ctx(), info);
    std::string result = err ? (IsStateError(err, ErrStateLocked) ? "REFUSED" : "ERROR " + err.message())
                             : "LOCKED";
    if (err && IsStateError(err, ErrStateLocked) && (*backend)->LockDescription() != nullptr) {
      auto holder = (*backend)->LockDescription()->LockHolder(Ctx());
      if (holder.ok() && holder->has_value()) result += " " + (*holder)->ID;
    }
    WriteFile(out, result);
    // The holder stays until it is killed.
    if (!err) std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (role == "save") {
    // Like a command: load first, then save newer documents.
    auto current = (*backend)->Load(Ctx());
    const std::int64_t first = current.ok() ? current->Serial + 1 : 1;
    WriteFile(out, "READY");
    for (std::int64_t serial = first;; ++serial) {
      ASSERT_FALSE((*backend)->Save(Ctx(), Fixture(serial, 300 * 1024)));
    }
  }
}

class Helper {
 public:
  Helper(const Storage& storage, const std::string& kind, const std::string& role, const std::string& id)
      : out_((storage.dir() / ("out-" + role + "-" + id)).string()) {
    base::SpawnOptions o;
    o.program = "/proc/self/exe";
    o.args = {"--gtest_filter=BackendContractHelper.Run"};
    for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
    o.env.push_back("QUODRA_CONTRACT_ROLE=" + role);
    o.env.push_back("QUODRA_CONTRACT_KIND=" + kind);
    o.env.push_back("QUODRA_CONTRACT_ID=" + id);
    o.env.push_back("QUODRA_CONTRACT_OUT=" + out_);
    o.env.push_back("QUODRA_CONTRACT_SETTINGS=" + base::WriteJSON(base::Value(storage.settings())));
    o.dieWithParent = true;
    auto pid = base::Spawn(o);
    EXPECT_TRUE(pid.ok()) << pid.error().message();
    pid_ = pid.ok() ? *pid : -1;
  }
  ~Helper() { Kill(); }

  // What the helper reported; waits for it (no time limit of its own: the
  // ctest time-out bounds a helper that never answers).
  std::string Result() {
    while (!fs::exists(out_)) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (!fs::exists(out_)) return "EXITED";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(out_);
    std::string text;
    std::getline(in, text);
    return text;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// ---- the contract ----

class BackendContractTest : public ::testing::TestWithParam<Traits> {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<Storage>(GetParam());
    if (!storage_->available()) {
      if (testing::sqlsvc::Required()) FAIL() << "no test server for " << GetParam().name();
      GTEST_SKIP() << "no test server for " << GetParam().name();
    }
  }
  const Traits& traits() const { return GetParam(); }
  std::unique_ptr<Storage> storage_;
};

TEST_P(BackendContractTest, RoundTripsDocuments) {
  auto b = storage_->Open();
  for (std::size_t padding : {std::size_t{0}, std::size_t{5} * 1024 * 1024}) {
    const State saved = Fixture(3, padding);
    ASSERT_FALSE(b->Save(Ctx(), saved));
    auto loaded = b->Load(Ctx());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ExpectSameDocument(traits(), saved, *loaded);
    // A new instance reads the same.
    auto again = storage_->Open()->Load(Ctx());
    ASSERT_TRUE(again.ok());
    ExpectSameDocument(traits(), saved, *again);
  }
}

TEST_P(BackendContractTest, ExistsDeleteAndTheSerialRule) {
  auto b = storage_->Open();
  auto expectNothing = [&] {
    EXPECT_FALSE(*b->Exists(Ctx()));
    auto none = b->Load(Ctx());
    if (traits().notFoundIsFresh) {
      ASSERT_TRUE(none.ok());
      EXPECT_EQ(none->Serial, 0);
      EXPECT_TRUE(none->Resources.empty());
    } else {
      EXPECT_TRUE(IsStateError(none.error(), ErrStateNotFound)) << none.error().message();
    }
  };
  expectNothing();
  base::Error deleted = b->Delete(Ctx());
  EXPECT_EQ(IsStateError(deleted, ErrStateNotFound), traits().deleteMissingFails) << deleted.message();
  if (!traits().deleteMissingFails) {
    EXPECT_FALSE(deleted);
  }

  // Some kinds store any serial, a lower one included; the others keep the
  // higher one.
  ASSERT_FALSE(b->Save(Ctx(), Fixture(5)));
  base::Error lower = b->Save(Ctx(), Fixture(3));
  if (traits().lowerSerialRefused) {
    EXPECT_TRUE(base::Is(lower, "NEWER_STATE_EXISTS")) << lower.message();
  } else {
    ASSERT_FALSE(lower) << lower.message();
  }
  EXPECT_TRUE(*b->Exists(Ctx()));
  EXPECT_EQ(b->Load(Ctx())->Serial, traits().lowerSerialRefused ? 5 : 3);
  ASSERT_FALSE(b->Delete(Ctx()));
  expectNothing();
}

// Lock ids in the form a lease id must have.
constexpr char kIdA[] = "0000000a-0000-4000-8000-000000000000";
constexpr char kIdB[] = "0000000b-0000-4000-8000-000000000000";

TEST_P(BackendContractTest, OneOfTwoProcessesGetsTheLock) {
  Helper a(*storage_, traits().kind, "lock", kIdA);
  Helper b(*storage_, traits().kind, "lock", kIdB);
  const std::string ra = a.Result(), rb = b.Result();
  if (traits().noLock) {
    EXPECT_EQ(ra, "LOCKED");
    EXPECT_EQ(rb, "LOCKED");
    return;
  }
  ASSERT_TRUE((ra == "LOCKED") != (rb == "LOCKED")) << ra << " / " << rb;
  const bool aWon = ra == "LOCKED";
  const std::string holderId = aWon ? kIdA : kIdB;
  EXPECT_EQ(aWon ? rb : ra, traits().holderNamed ? "REFUSED " + holderId : "REFUSED");
  Helper& winner = aWon ? a : b;

  auto mine = storage_->Open();
  LockInfo info = NewLockInfo("contract", "");
  EXPECT_TRUE(IsStateError(mine->Lock(Ctx(), info), ErrStateLocked));
  // Unlock with a wrong id leaves the lock.
  base::Error foreign = mine->Unlock(Ctx(), "not-the-holder");
  EXPECT_EQ(static_cast<bool>(foreign), traits().foreignUnlockFails) << foreign.message();
  EXPECT_TRUE(IsStateError(mine->Lock(Ctx(), info), ErrStateLocked));

  winner.Kill();
  base::Error after = mine->Lock(Ctx(), info);
  if (traits().deadHolderReleased) {
    EXPECT_FALSE(after) << after.message();
    return;
  }
  // The dead holder's lock stays, named where the kind can tell, until an
  // Unlock with its id.
  EXPECT_TRUE(IsStateError(after, ErrStateLocked)) << after.message();
  auto holder = mine->LockDescription()->LockHolder(Ctx());
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder->has_value(), traits().holderNamed);
  if (traits().holderNamed) {
    EXPECT_EQ((*holder)->ID, holderId);
  }
  ASSERT_FALSE(mine->Unlock(Ctx(), holderId));
  EXPECT_FALSE(mine->Lock(Ctx(), info));
  ASSERT_FALSE(mine->Unlock(Ctx(), info.ID));
}

TEST_P(BackendContractTest, WriterKilledDuringSaveLeavesAWrittenDocument) {
  if (traits().tornByEmulator) GTEST_SKIP() << "the emulator stores half-sent objects (s3_no_lock covers S3)";
  std::mt19937 rng(std::random_device{}());
  auto reader = storage_->Open();
  for (int round = 0; round < 50; ++round) {
    {
      Helper writer(*storage_, traits().kind, "save", std::to_string(round));
      ASSERT_EQ(writer.Result(), "READY");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
      writer.Kill();
    }
    auto loaded = reader->Load(Ctx());
    if (!loaded.ok()) {
      ASSERT_TRUE(IsStateError(loaded.error(), ErrStateNotFound)) << loaded.error().message();
      continue;
    }
    if (loaded->Serial == 0 && traits().notFoundIsFresh) continue;
    ExpectSameDocument(traits(), Fixture(loaded->Serial, 300 * 1024), *loaded);
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BackendContractTest, ::testing::ValuesIn(kTraits),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quodra::state
