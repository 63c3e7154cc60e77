/*
 * Tests the wrapper that WrapBackendWithGovernance puts around a state backend. State calls pass
 * straight to the wrapped backend. Governance calls use the backend's GovernanceLoader and
 * GovernanceSaver when it implements them, a JSON file beside the state file for LocalBackend, and
 * otherwise a fallback that loads an empty document and refuses saves that would lose records. The
 * combined-state calls and the combined JSON codec are checked as well.
 */
#include "state/governance_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "state/backends/local_backend.h"
#include "state/errors.h"
#include "support/temp_dir.h"

// Records are built with designated initializers that leave the other fields
// at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::state {
namespace {

namespace fs = std::filesystem;
using quodra::testing::TempDir;

// One background context shared by every call in this file.
const base::Context kCtx = base::Context::Background();

// A backend with no governance storage of its own that keeps the state in
// memory and can be told to fail its loads.
class MemoryBackend : public Backend {
 public:
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  base::Error Delete(const base::Context&) override { stored.reset(); return {}; }
  base::Result<bool> Exists(const base::Context&) override { return stored.has_value(); }
  // loadError is checked before the stored state, so a test can make Load fail even when nothing
  // is stored. With neither set, the not-found state error is returned.
  base::Result<State> Load(const base::Context&) override {
    if (loadError) return loadError;
    if (!stored) return ErrStateNotFound.ToError();
    return *stored;
  }
  // Lock always succeeds and only records the id. Unlock compares against that id, which lets a
  // test see which id the wrapper forwarded.
  base::Error Lock(const base::Context&, const LockInfo& info) override {
    lockedBy = info.ID;
    return {};
  }
  base::Error Save(const base::Context&, const State& s) override {
    stored = s;
    // Counts Save calls, so SaveCombinedState can be checked for whether it saved the state.
    ++saves;
    return {};
  }
  std::string Type() const override { return "memory"; }
  base::Error Unlock(const base::Context&, const std::string& id) override {
    return id == lockedBy ? base::Error() : base::Error::New("lock id mismatch");
  }
  base::Error Validate(const base::Context&) override { return {}; }

  std::optional<State> stored;
  base::Error loadError;
  std::string lockedBy;
  int saves = 0;
};

// A backend that keeps the governance document itself, as a generic value.
class StoringBackend : public MemoryBackend, public GovernanceLoader, public GovernanceSaver {
 public:
  // Returns an error, not an empty value, before any save. The wrapper then reports no document
  // and hands back a new one, as BackendCapabilitiesStoreAndLoadTheDocument shows.
  base::Result<base::Value> LoadGovernanceState(const base::Context&) override {
    if (!doc) return base::Error::New("governance document not found");
    return *doc;
  }
  base::Error SaveGovernanceState(const base::Context&, const base::Value& v) override {
    doc = v;
    return {};
  }
  // Holds the generic value exactly as the wrapper passed it; a test checks that it is a map.
  std::optional<base::Value> doc;
};

// One data object makes GetResourceCount equal 1. A backend that cannot store the document must
// refuse it rather than drop that record.
GovernanceState WithOneDataObject() {
  GovernanceState s = NewGovernanceState();
  (*s.DataObjects)["customers"] =
      std::make_shared<DataObjectState>(DataObjectState{.Name = "customers", .Owner = "ops"});
  return s;
}

// Unlock with "y" after locking as "x" returns the inner backend's own mismatch message unwrapped,
// which shows that errors are forwarded too.
TEST(GovernanceBackendTest, StorageOperationsForwardUnchanged) {
  auto mem = std::make_shared<MemoryBackend>();
  auto gb = WrapBackendWithGovernance(mem);
  EXPECT_EQ(gb->Type(), "memory");
  State s;
  s.Lineage = "l1";
  ASSERT_FALSE(gb->Save(kCtx, s));
  EXPECT_EQ(gb->Load(kCtx)->Lineage, "l1");
  EXPECT_TRUE(*gb->Exists(kCtx));
  ASSERT_FALSE(gb->Lock(kCtx, LockInfo{.ID = "x"}));
  EXPECT_EQ(gb->Unlock(kCtx, "y").message(), "lock id mismatch");
  ASSERT_FALSE(gb->Delete(kCtx));
  EXPECT_FALSE(mem->stored.has_value());
}

// Without governance capabilities, HasGovernanceState reports true. Load gives a fallback with
// version 1.0, zero times and no data-object map at all, which is how it differs from
// NewGovernanceState.
TEST(GovernanceBackendTest, BackendWithoutStorageLoadsAnEmptyDocument) {
  auto gb = WrapBackendWithGovernance(std::make_shared<MemoryBackend>());
  EXPECT_TRUE(*gb->HasGovernanceState(kCtx));
  const auto doc = gb->LoadGovernanceState(kCtx);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Version, "1.0");
  EXPECT_TRUE(doc->CreatedAt.IsZero());
  EXPECT_TRUE(doc->UpdatedAt.IsZero());
  EXPECT_FALSE(doc->DataObjects.has_value());
  EXPECT_EQ(doc->GetResourceCount(), 0);
}

// The fallback accepts saving an empty document and deleting, since nothing is lost. A document
// holding records is refused, and the message states the count.
TEST(GovernanceBackendTest, BackendWithoutStorageRefusesToDropRecords) {
  auto gb = WrapBackendWithGovernance(std::make_shared<MemoryBackend>());
  EXPECT_FALSE(gb->SaveGovernanceState(kCtx, NewGovernanceState()));
  EXPECT_FALSE(gb->DeleteGovernanceState(kCtx));
  EXPECT_EQ(gb->SaveGovernanceState(kCtx, WithOneDataObject()).message(),
            "failed to save governance state data: backend memory cannot store governance "
            "state: 1 resources would be lost");
}

// Before any save the backend has no document, and Load builds a new one with its maps and a
// creation time. After a save the stored value is a map and loads back with the record intact.
TEST(GovernanceBackendTest, BackendCapabilitiesStoreAndLoadTheDocument) {
  auto storing = std::make_shared<StoringBackend>();
  auto gb = WrapBackendWithGovernance(storing);
  EXPECT_FALSE(*gb->HasGovernanceState(kCtx));
  const auto fresh = gb->LoadGovernanceState(kCtx);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->DataObjects.has_value());  // a new document, not the fallback
  EXPECT_FALSE(fresh->CreatedAt.IsZero());

  ASSERT_FALSE(gb->SaveGovernanceState(kCtx, WithOneDataObject()));
  ASSERT_TRUE(storing->doc.has_value());
  EXPECT_TRUE(storing->doc->is_map());
  const auto back = gb->LoadGovernanceState(kCtx);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->DataObjects->at("customers")->Owner, "ops");
}

// For LocalBackend the document goes to quodra_governance_state.json in the state file's
// directory, which is created, while the state file itself is not written. Separate wrappers share
// the file, and delete is idempotent.
TEST(GovernanceBackendTest, LocalBackendKeepsTheDocumentBesideTheStateFile) {
  TempDir dir;
  auto local = std::shared_ptr<backends::LocalBackend>(backends::NewLocalBackend());
  ASSERT_FALSE(local->Configure(kCtx, {{"path", dir / "sub/quodra.qdstate"}}));
  auto gb = WrapBackendWithGovernance(local);
  const std::string file = dir / "sub/quodra_governance_state.json";

  EXPECT_FALSE(*gb->HasGovernanceState(kCtx));
  ASSERT_FALSE(gb->SaveGovernanceState(kCtx, WithOneDataObject()));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir / "sub/quodra.qdstate"));
  const auto text = base::ReadFile(file);
  ASSERT_TRUE(text.ok());
  // Stored in the document's own key order.
  EXPECT_EQ(text->rfind("{\n  \"version\": \"1.0\",\n  \"created_at\"", 0), 0u) << *text;

  // A second wrapper (a later run) reads it back.
  auto again = WrapBackendWithGovernance(local);
  EXPECT_TRUE(*again->HasGovernanceState(kCtx));
  const auto doc = again->LoadGovernanceState(kCtx);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->DataObjects->at("customers")->Owner, "ops");

  ASSERT_FALSE(again->DeleteGovernanceState(kCtx));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(*again->HasGovernanceState(kCtx));
  EXPECT_FALSE(again->DeleteGovernanceState(kCtx));  // nothing stored is fine

  // A damaged file is reported, never replaced by an empty document.
  ASSERT_FALSE(base::WriteFileAtomic(file, "{not json"));
  // The file exists, so the error must come from parsing, with the load-data prefix and not the
  // existence-check prefix.
  const auto bad = again->LoadGovernanceState(kCtx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("failed to check governance state existence", 0),
            std::string::npos);
  EXPECT_EQ(bad.error().message().rfind("failed to load governance state data: ", 0), 0u)
      << bad.error().message();
}

// With no state file, Infrastructure is left empty, yet a governance document with no records and
// version 1.0 is still returned.
TEST(GovernanceBackendTest, LoadCombinedState) {
  TempDir dir;
  auto local = std::shared_ptr<backends::LocalBackend>(backends::NewLocalBackend());
  ASSERT_FALSE(local->Configure(kCtx, {{"path", dir / "quodra.qdstate"}}));
  const auto combined = WrapBackendWithGovernance(local)->LoadCombinedState(kCtx);
  ASSERT_TRUE(combined.ok()) << combined.error().message();
  EXPECT_FALSE(combined->Infrastructure.has_value());
  ASSERT_TRUE(combined->Governance.has_value());
  EXPECT_EQ(combined->Governance->GetResourceCount(), 0);
  EXPECT_EQ(combined->Version, "1.0");

  auto mem = std::make_shared<MemoryBackend>();
  // "permission denied" is not a not-found error (see IsNotFoundError), so it fails the combined
  // load under the infrastructure prefix.
  mem->loadError = base::Error::New("permission denied");
  const auto failed = WrapBackendWithGovernance(mem)->LoadCombinedState(kCtx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to load infrastructure state: permission denied");
}

// A combined state with only governance causes no state save, and the fallback accepts its empty
// document.
TEST(GovernanceBackendTest, SaveCombinedState) {
  auto mem = std::make_shared<MemoryBackend>();
  auto gb = WrapBackendWithGovernance(mem);
  CombinedState onlyGovernance{.Governance = NewGovernanceState(), .Version = "1.0"};
  ASSERT_FALSE(gb->SaveCombinedState(kCtx, onlyGovernance));
  EXPECT_EQ(mem->saves, 0);

  // The state is saved first; records the backend cannot keep fail the save
  // after it, and the failure is reported.
  CombinedState both{.Infrastructure = State{}, .Governance = WithOneDataObject()};
  const base::Error err = gb->SaveCombinedState(kCtx, both);
  EXPECT_EQ(mem->saves, 1);
  EXPECT_EQ(err.message().rfind("failed to save governance state: failed to save governance "
                                "state data: ",
                                0),
            0u)
      << err.message();
  // Neither part set means nothing to save, and the call succeeds.
  EXPECT_FALSE(gb->SaveCombinedState(kCtx, CombinedState{}));
}

// Encoding is indented and starts with infrastructure, and decode then encode reproduces the same
// text. An indent of -1 gives compact output. A top-level array, truncated text and a numeric
// governance version are refused.
TEST(GovernanceBackendTest, CombinedStateJSON) {
  State infra;
  infra.Lineage = "l";
  CombinedState c{.Infrastructure = infra, .Governance = WithOneDataObject(), .Version = "1.0",
                  .Metadata = StateMetadata{"2025-01-01T00:00:00Z", "", "0.1.0", "local"}};
  const std::string text = EncodeCombinedState(c);
  EXPECT_EQ(text.rfind("{\n  \"infrastructure\": {", 0), 0u) << text;
  const auto back = DecodeCombinedState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(EncodeCombinedState(*back), text);
  EXPECT_EQ(back->Metadata->Backend, "local");

  // Absent parts are left out, not written as null.
  EXPECT_EQ(EncodeCombinedState(CombinedState{.Version = "1.0"}, -1), R"({"version":"1.0"})");
  for (const char* bad : {"[]", "{", R"({"governance":{"version":1}})"}) {
    EXPECT_FALSE(DecodeCombinedState(bad).ok()) << bad;
  }
}

// Matching is by message text and is case-sensitive. "no such file", "not found" and "does not
// exist" count, while "Not Found" and an empty error do not.
TEST(GovernanceBackendTest, IsNotFoundError) {
  struct Case {
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {base::Error(), false},
      {base::Error::New("Not Found"), false},
      {base::Error::New("open /x: no such file or directory"), true},
      {base::Error::New("state not found"), true},
      {base::Error::New("bucket does not exist"), true},
      {base::Error::New("permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNotFoundError(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace quodra::state
