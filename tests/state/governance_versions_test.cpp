/*
 * Checks how governance documents are versioned and stored. The version manager builds a version
 * record from a document: a number, a hash, a size, the author and description, and metadata. The
 * backend wrapper turns a version number into a storage key that depends on the backend's type,
 * and keeps each version in a file of its own beside the current document. A do-nothing backend
 * supplies only a type name for the key checks. A configured local backend shows four things:
 * saving a version also saves the current document, stored versions are never replaced, unsafe
 * version texts are refused before anything is written, and other backend types refuse versions.
 */
#include "state/governance_versions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/file.h"
#include "state/backends/local_backend.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::state {
namespace {

namespace fs = std::filesystem;
// One background context serves every call, in the free tests and in the fixture alike.
const base::Context kCtx = base::Context::Background();

// A backend of a given type that stores nothing.
class TypedBackend : public Backend {
 public:
  // Only Type() carries information. Every other override succeeds without storing anything,
  // Exists reports false and Load fails, so the wrapper's key logic can be checked with no storage
  // behind it.
  explicit TypedBackend(std::string type) : type_(std::move(type)) {}
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  base::Error Delete(const base::Context&) override { return {}; }
  base::Result<bool> Exists(const base::Context&) override { return false; }
  base::Result<State> Load(const base::Context&) override {
    return base::Error::New("state not found");
  }
  base::Error Lock(const base::Context&, const LockInfo&) override { return {}; }
  base::Error Save(const base::Context&, const State&) override { return {}; }
  std::string Type() const override { return type_; }
  base::Error Unlock(const base::Context&, const std::string&) override { return {}; }
  base::Error Validate(const base::Context&) override { return {}; }

 private:
  std::string type_;
};

// Builds a document with exactly two records, one data object and one role. That count adds 2 to
// generated version numbers, and it is what GetResourceCount reports after a round trip.
GovernanceState Doc() {
  GovernanceState s = NewGovernanceState();
  (*s.DataObjects)["customers"] =
      std::make_shared<DataObjectState>(DataObjectState{.Name = "customers"});
  (*s.Roles)["admin"] = std::make_shared<RoleState>(RoleState{.Name = "admin"});
  return s;
}

TEST(GovernanceVersionsTest, CreateVersionOfAnEmptyDocument) {
  const GovernanceState s = NewGovernanceState();
  // The time is read before and after creating the version because the second can tick in between,
  // so either value is an acceptable patch number.
  const std::int64_t before = base::Time::Now().unixSeconds;
  auto v = NewVersionManager().CreateVersion(kCtx, s, "first", "alice");
  const std::int64_t after = base::Time::Now().unixSeconds;
  ASSERT_TRUE(v.ok());
  // The patch part is the Unix second modulo 10000 plus the record count, which is zero here: at
  // second 123456789 it gives "1.0.6789".
  EXPECT_TRUE(v->Version.Version == fmt::format("1.0.{}", before % 10000) ||
              v->Version.Version == fmt::format("1.0.{}", after % 10000))
      << v->Version.Version;
  // Hash and size are compared with the serializer's state hash and the length of Serialize() for
  // the same document.
  EXPECT_EQ(v->Version.Hash, *NewResourceSerializer().calculateStateHash(s));
  EXPECT_EQ(v->Version.Size, static_cast<std::int64_t>(s.Serialize()->size()));
  EXPECT_EQ(v->Version.Author, "alice");
  EXPECT_EQ(v->Version.Description, "first");
  ASSERT_TRUE(v->Metadata.has_value());
  EXPECT_EQ(v->Metadata->QuodraVersion, "0.5.0");
  EXPECT_EQ(v->Metadata->Backend, "governance");
  EXPECT_EQ(v->Metadata->CreatedAt.find('.'), std::string::npos);  // no fraction

  // The count counts: two records add two.
  const std::string n = NewVersionManager().generateVersionNumber(Doc());
  // Here the time is read only after generating, so the fallback is the previous second. The count
  // is added after the modulo: at second 123456789 the two records give "1.0.6791", and a
  // remainder of 9999 would give "1.0.10001" rather than wrapping.
  const std::int64_t now = base::Time::Now().unixSeconds;
  EXPECT_TRUE(n == fmt::format("1.0.{}", 2 + now % 10000) ||
              n == fmt::format("1.0.{}", 2 + (now - 1) % 10000))
      << n;
}

TEST(GovernanceVersionsTest, VersionedKeys) {
  struct Case {
    const char* type;
    const char* key;
    const char* want;
  };
  // Expected keys per type. Three types nest the version under a directory named after the key
  // without ".json". The local type appends "_v<version>.json". Three types append "_v_<version>"
  // to the full key, one appends "_version_" and one "#v". Any other type, "Local" with a capital
  // included, falls back to "_v<version>" after the full key. Only a lowercase ".json" suffix is
  // stripped, and a key that is nothing but ".json" keeps it.
  const Case cases[] = {
      {"s3", kGovernanceStateKey, "quodra_governance_state/v1.0.45.json"},
      {"gcs", kGovernanceStateKey, "quodra_governance_state/v1.0.45.json"},
      {"azure", kGovernanceStateKey, "quodra_governance_state/v1.0.45.json"},
      {"local", kGovernanceStateKey, "quodra_governance_state_v1.0.45.json"},
      {"postgres", kGovernanceStateKey, "quodra_governance_state.json_v_1.0.45"},
      {"mysql", kGovernanceStateKey, "quodra_governance_state.json_v_1.0.45"},
      {"sqlite", kGovernanceStateKey, "quodra_governance_state.json_v_1.0.45"},
      {"mongodb", kGovernanceStateKey, "quodra_governance_state.json_version_1.0.45"},
      {"dynamodb", kGovernanceStateKey, "quodra_governance_state.json#v1.0.45"},
      {"corvelstrand", kGovernanceStateKey, "quodra_governance_state.json_v1.0.45"},
      {"Local", kGovernanceStateKey, "quodra_governance_state.json_v1.0.45"},
      {"local", "state.JSON", "state.JSON_v1.0.45.json"},
      {"local", ".json", ".json_v1.0.45.json"},
      {"s3", "a.json", "a/v1.0.45.json"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh wrapper, since the key format follows both the backend's Type() and
    // the base key given here.
    governanceBackendWrapper w(std::make_shared<TypedBackend>(c.type), c.key);
    EXPECT_EQ(w.generateVersionedKey("1.0.45"), c.want) << c.type << " " << c.key;
  }
}

class VersionStoreTest : public ::testing::Test {
 protected:
  // The local backend's path puts its files in the temporary directory. Versioned files are named
  // from kGovernanceStateKey, not from "state.json", as the round-trip file name shows.
  void SetUp() override {
    local_ = std::make_shared<backends::LocalBackend>();
    // Configure returns an error that converts to false on success, hence ASSERT_FALSE; the same
    // holds for saves below.
    ASSERT_FALSE(local_->Configure(kCtx, {{"path", base::Value(dir_ / "state.json")}}));
    wrapper_ = std::make_unique<governanceBackendWrapper>(local_, kGovernanceStateKey);
  }
  quodra::testing::TempDir dir_;
  std::shared_ptr<backends::LocalBackend> local_;
  std::unique_ptr<governanceBackendWrapper> wrapper_;
};

TEST_F(VersionStoreTest, SaveAndLoadRoundTrip) {
  const GovernanceState doc = Doc();
  // An explicit version number appears as given in the stored file's name.
  ASSERT_FALSE(wrapper_->SaveGovernanceStateWithVersion(kCtx, doc, "2024.1", "release"));
  const std::string file = dir_ / "quodra_governance_state_v2024.1.json";
  ASSERT_TRUE(fs::exists(file));
  // The current document is saved too.
  auto current = wrapper_->LoadGovernanceState(kCtx);
  ASSERT_TRUE(current.ok());
  // The current document reloads with both records of Doc().
  EXPECT_EQ(current->GetResourceCount(), 2);

  auto v = wrapper_->LoadGovernanceStateVersion(kCtx, "2024.1");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Version.Version, "2024.1");
  EXPECT_EQ(v->Version.Description, "release");
  // A save through the wrapper, which takes no author, records "quodra" as the author.
  EXPECT_EQ(v->Version.Author, "quodra");
  EXPECT_EQ(v->Version.Hash, *NewResourceSerializer().calculateStateHash(doc));
  EXPECT_EQ(*v->State.Serialize(), *doc.Serialize());
  ASSERT_TRUE(v->Metadata.has_value());
  EXPECT_EQ(v->Metadata->Backend, "governance");

  // A version never saved fails with the full wrapped message checked below.
  auto missing = wrapper_->LoadGovernanceStateVersion(kCtx, "9.9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to load versioned state data: governance state version 9.9 not found");
}

TEST_F(VersionStoreTest, StoredVersionsAreNeverOverwritten) {
  GovernanceState doc = Doc();
  // Saving the same explicit number twice fails, and the first record keeps its description.
  ASSERT_FALSE(wrapper_->SaveGovernanceStateWithVersion(kCtx, doc, "2024.1", "first"));
  auto again = wrapper_->SaveGovernanceStateWithVersion(kCtx, doc, "2024.1", "second");
  EXPECT_EQ(again.message(),
            "failed to save versioned state: governance state version 2024.1 already exists");
  EXPECT_EQ(wrapper_->LoadGovernanceStateVersion(kCtx, "2024.1")->Version.Description, "first");

  // Generated numbers: three saves in (most likely) one second of the same
  // document; each lands in its own file, later ones under suffixed numbers.
  std::set<std::string> numbers;
  // An empty version asks for a generated number. Saves within one second would generate the same
  // number, so three distinct files show that each save gets a number of its own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(wrapper_->SaveGovernanceStateWithVersion(kCtx, doc, "", fmt::format("g{}", i)));
  }
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = "quodra_governance_state_v";
    if (name.rfind(prefix, 0) != 0 || name == "quodra_governance_state_v2024.1.json") continue;
    ++files;
    // The number is the file name minus the prefix and the five characters of ".json".
    const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    auto v = wrapper_->LoadGovernanceStateVersion(kCtx, number);
    ASSERT_TRUE(v.ok()) << number;
    EXPECT_EQ(v->Version.Version, number);  // the record names the number it is stored under
    numbers.insert(v->Version.Description);
    // Version files carry the mode configured on the local backend.
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
              static_cast<fs::perms>(local_->config()->Permissions));
  }
  EXPECT_EQ(files, 3);
  EXPECT_EQ(numbers, (std::set<std::string>{"g0", "g1", "g2"}));
}

TEST_F(VersionStoreTest, VersionTextsThatCouldLeaveTheDirectoryAreRefused) {
  const GovernanceState doc = Doc();
  // Each text holds a path separator, a parent reference or a control character. Saving and
  // loading must both reject it with a message starting `invalid version "`, and the directory
  // must stay empty afterwards, so not even the current document gets saved.
  for (const char* bad : {"../x", "a/b", "a\\b", "..", "1\n2", "tab\there", "del\x7f"}) {
    EXPECT_EQ(wrapper_->SaveGovernanceStateWithVersion(kCtx, doc, bad, "x").message().rfind(
                  "invalid version \"", 0),
              0u)
        << bad;
    auto load = wrapper_->LoadGovernanceStateVersion(kCtx, bad);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().message().rfind("invalid version \"", 0), 0u) << bad;
  }
  // The NUL needs the length-taking string constructor, since a plain literal would end at it. The
  // message shows the byte escaped as \x00.
  EXPECT_EQ(wrapper_->SaveGovernanceStateWithVersion(kCtx, doc, std::string("a\0b", 3), "x")
                .message(),
            R"(invalid version "a\x00b")");
  // Nothing was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
}

TEST(GovernanceVersionsTest, OtherBackendsCannotKeepVersions) {
  // Any type but local cannot hold versions: both saving and loading fail, naming the type.
  governanceBackendWrapper w(std::make_shared<TypedBackend>("s3"), kGovernanceStateKey);
  EXPECT_EQ(w.SaveGovernanceStateWithVersion(kCtx, NewGovernanceState(), "1", "x").message(),
            "failed to save versioned state: backend s3 cannot store governance versions");
  auto load = w.LoadGovernanceStateVersion(kCtx, "1");
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().message(),
            "failed to load versioned state data: backend s3 cannot store governance versions");
}

}  // namespace
}  // namespace quodra::state
