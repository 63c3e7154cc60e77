/*
 * Tests for the resource serializer. A per-resource hash is the SHA-256 of a canonical JSON text,
 * and the state hash covers version, names and counts. The serialized document carries snapshots,
 * a dependency graph and an integrity check. Expected hashes are computed here with OpenSSL from
 * literal canonical text, so each case pins both the canonical form and the hashing. Sample builds
 * a state with a null entry, a name shared by a data object and an implementation, and
 * dependencies on resources that do not exist; the snapshot test serializes it and reads it back
 * through DeserializeEnhanced.
 */
#include "state/resource_serializer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::state {
namespace {

// SHA-256 of `text` as lower-case hex, computed here on its own.
std::string Sha256(std::string_view text) {
  // EVP_MAX_MD_SIZE bounds any digest. len receives the 32 bytes SHA-256 writes, and each byte is
  // printed as two hex digits, giving 64 characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A single serializer instance is shared by every test and helper in this file.
const ResourceSerializer kSerializer = NewResourceSerializer();

// A failed hash records a test failure and yields the empty string, which matches no real digest.
std::string Hash(const AnyRecord& r) {
  auto h = kSerializer.calculateResourceHash(r);
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : "";
}

// An implementation whose hash covers exactly its options as written below.
std::shared_ptr<ImplementationState> WithOptions(base::Value::Map options) {
  return std::make_shared<ImplementationState>(
      ImplementationState{.Name = "x", .Options = std::move(options)});
}
// This is the canonical text of an implementation named x: keys in byte order, no spaces, unset
// strings as "", absent deployment info as null and no times. Doubled braces are literal braces
// for fmt, and the options object fills the single {} slot.
std::string CanonicalWithOptions(std::string_view options) {
  return fmt::format(
      R"({{"data_object":"","deployment_info":null,"name":"x","options":{},"resource_name":"",)"
      R"("schema_name":"","status":"","target_provider":""}})",
      options);
}

TEST(ResourceSerializerTest, ResourceHashIsTheSha256OfTheCanonicalText) {
  struct Case {
    const char* what;
    base::Value value;
    const char* text;
  };
  // Numbers pass through a double, so 2^53+1 (9007199254740993) rounds to 9007199254740992, and
  // the largest uint64 prints as its shortest double digits padded with zeros. Negative zero
  // prints as 0. Plain notation holds up to 1e20 (21 digits) and down to 1e-6; beyond those,
  // exponents appear. Map keys sort by bytes, so "B" (0x42) precedes "_" (0x5F) and "b" (0x62),
  // and lists keep their order.
  const Case cases[] = {
      {"fraction", base::Value(0.1), "0.1"},
      {"integer", base::Value(100), "100"},
      {"1e20 without exponent", base::Value(1e20), "100000000000000000000"},
      {"1e21 with exponent", base::Value(1e21), "1e+21"},
      {"1e-6 without exponent", base::Value(1e-6), "0.000001"},
      {"1e-7 with exponent", base::Value(1e-7), "1e-7"},
      {"1.5e-7", base::Value(1.5e-7), "1.5e-7"},
      {"negative zero", base::Value(-0.0), "0"},
      {"2^53+1 through a double", base::Value(std::int64_t{9007199254740993}),
       "9007199254740992"},
      {"large unsigned", base::Value(std::uint64_t{18446744073709551615u}),
       "18446744073709552000"},
      {"negative with exponent", base::Value(-1.25e300), "-1.25e+300"},
      {"digits on both sides", base::Value(123.456), "123.456"},
      {"escapes", base::Value("q\"b\\n\nr\rt\tb\bf\f\x01\x1f<>&\xE2\x80\xA8\xE2\x80\xA9\x7f"),
       R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f\u003c\u003e\u0026\u2028\u2029)"
       "\x7f\""},
      {"UTF-8 kept, invalid bytes replaced", base::Value("\xC3\xA9-\xFF-\xC3-\xED\xA0\x80"),
       "\"\xC3\xA9-\xEF\xBF\xBD-\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"nested keys by bytes, lists in order",
       base::Value(base::Value::Map{{"b", base::Value(base::Value::List{base::Value(2), base::Value(1)})},
                                    {"B", base::Value(true)},
                                    {"\xC3\xA9", base::Value()},
                                    {"_", base::Value("v")}}),
       R"({"B":true,"_":"v","b":[2,1],")" "\xC3\xA9" R"(":null})"},
  };
  // Each value goes under key k of the options, so the expected texts differ only in how that one
  // value is rendered.
  for (const auto& c : cases) {
    const std::string text =
        CanonicalWithOptions(fmt::format(R"({{"k":{}}})", c.text));
    EXPECT_EQ(Hash(WithOptions({{"k", c.value}})), Sha256(text)) << c.what << "\n" << text;
  }
}

TEST(ResourceSerializerTest, ResourceHashIgnoresTopLevelTimesOnly) {
  auto base = std::make_shared<DataObjectState>(
      DataObjectState{.Name = "customers", .Tags = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}, .Status = "active"});
  const std::string h = Hash(base);

  // Changing only CreatedAt and UpdatedAt leaves the hash alone, while changing Status alters it.
  auto retimed = std::make_shared<DataObjectState>(*base);
  retimed->CreatedAt = base::Time::FromUnix(1000);
  retimed->UpdatedAt = base::Time::FromUnix(2000);
  EXPECT_EQ(Hash(retimed), h);

  auto restatused = std::make_shared<DataObjectState>(*base);
  restatused->Status = "deprecated";
  EXPECT_NE(Hash(restatused), h);

  // The same entries added in another order.
  auto reordered = std::make_shared<DataObjectState>(*base);
  // Tags is reset to an empty map and refilled with b first; the hash still matches because
  // insertion order does not reach the canonical text.
  reordered->Tags.emplace();
  reordered->Tags->emplace("b", "2");
  reordered->Tags->emplace("a", "1");
  EXPECT_EQ(Hash(reordered), h);

  // last_deployed sits inside deployment_info and counts.
  auto impl = std::make_shared<ImplementationState>(
      ImplementationState{.Name = "i", .DeploymentInfo = DeploymentInfo{}});
  auto redeployed = std::make_shared<ImplementationState>(*impl);
  // LastDeployed sits inside DeploymentInfo, so it changes the hash, even though the CreatedAt set
  // alongside would not.
  redeployed->DeploymentInfo->LastDeployed = base::Time::FromUnix(5);
  redeployed->CreatedAt = base::Time::FromUnix(7);
  EXPECT_NE(Hash(impl), Hash(redeployed));

  // Views' deployment_time and sync jobs' run times are top-level times.
  auto view = std::make_shared<GovernanceViewState>(GovernanceViewState{.Name = "v"});
  auto viewDeployed = std::make_shared<GovernanceViewState>(*view);
  viewDeployed->DeploymentTime = base::Time::FromUnix(9);
  EXPECT_EQ(Hash(view), Hash(viewDeployed));
  auto job = std::make_shared<SyncJobState>(SyncJobState{.Name = "j"});
  auto jobRun = std::make_shared<SyncJobState>(*job);
  jobRun->LastRun = base::Time::FromUnix(1);
  jobRun->NextRun = base::Time::FromUnix(2);
  EXPECT_EQ(Hash(job), Hash(jobRun));

  // A null record hashes as the empty object.
  EXPECT_EQ(Hash(std::shared_ptr<RoleState>()), Sha256("{}"));
  // A generic form that is no object cannot be normalised.
  auto bad = kSerializer.calculateResourceHash(base::Value("text"));
  ASSERT_FALSE(bad.ok());
  // The rfind(prefix, 0) == 0 comparison checks that the message begins with the prefix.
  EXPECT_EQ(bad.error().message().rfind("failed to normalize resource for hashing: ", 0), 0u);
}

TEST(ResourceSerializerTest, StateHashCoversVersionNamesAndCounts) {
  // NewGovernanceState sets version "1.0" and provides the maps that the lines below fill through
  // pointers.
  GovernanceState s = NewGovernanceState();
  (*s.DataObjects)["b"] = std::make_shared<DataObjectState>(DataObjectState{.Name = "b"});
  (*s.DataObjects)["a"] = std::make_shared<DataObjectState>(DataObjectState{.Name = "a"});
  (*s.Implementations)["i"] = std::make_shared<ImplementationState>();
  (*s.SyncJobs)["j"] = nullptr;
  (*s.Roles)["r"] = std::make_shared<RoleState>();  // not counted
  // Data object names are sorted, so "a" precedes "b" although b was added first. The null sync
  // job still counts, and roles appear nowhere in the text.
  auto h = kSerializer.calculateStateHash(s);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, Sha256(R"({"data_object_names":["a","b"],"data_objects_count":2,)"
                       R"("encryption_policies_count":0,"implementations_count":1,)"
                       R"("permission_sets_count":0,"sync_jobs_count":1,"version":"1.0"})"));

  (*s.DataObjects)["a"]->Description = "changed";
  // Only names and counts enter the state hash, so a changed description leaves it as it was.
  EXPECT_EQ(*kSerializer.calculateStateHash(s), *h);

  // A default-constructed state hashes with an empty version and zero counts.
  GovernanceState empty;
  EXPECT_EQ(*kSerializer.calculateStateHash(empty),
            Sha256(R"({"data_object_names":[],"data_objects_count":0,)"
                   R"("encryption_policies_count":0,"implementations_count":0,)"
                   R"("permission_sets_count":0,"sync_jobs_count":0,"version":""})"));
}

nlohmann::json Serialized(const GovernanceState& s, const SerializationOptions& o) {
  auto out = kSerializer.SerializeWithOptions(s, o);
  EXPECT_TRUE(out.ok()) << out.error().message();
  // A failed serialization is recorded, and JSON null is parsed in its place.
  return nlohmann::json::parse(out.ok() ? *out : "null");
}

TEST(ResourceSerializerTest, EmptyDocumentAndFormats) {
  const GovernanceState s = NewGovernanceState();
  auto text = kSerializer.SerializeWithOptions(s, DefaultSerializationOptions());
  ASSERT_TRUE(text.ok());
  // The default options print with two-space indentation and version as the first key.
  EXPECT_EQ(text->substr(0, 19), "{\n  \"version\": \"1.0");
  const auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["resource_count"], 0);
  for (const char* key : {"data_object_snapshots", "implementation_snapshots",
                          "permission_snapshots", "encryption_snapshots", "sync_job_snapshots",
                          "view_snapshots", "function_snapshots"}) {
    EXPECT_EQ(j[key], nlohmann::json::object()) << key;
  }
  EXPECT_EQ(j["resource_dependencies"], nlohmann::json::object());
  EXPECT_EQ(j["dependency_graph"].dump(), R"({"edges":[],"nodes":[]})");
  EXPECT_EQ(j["integrity_check"]["hash_algorithm"], "SHA256");
  EXPECT_FALSE(j["integrity_check"].contains("validation_errors"));
  EXPECT_FALSE(j["integrity_check"].contains("consistency_issues"));
  EXPECT_EQ(j["state_hash"], *kSerializer.calculateStateHash(s));

  // A state built without NewGovernanceState gives null resource_dependencies instead of an empty
  // object.
  EXPECT_TRUE(Serialized(GovernanceState{}, DefaultSerializationOptions())["resource_dependencies"]
                  .is_null());

  SerializationOptions o = DefaultSerializationOptions();
  o.Format = "compact";
  // Format is matched exactly: "compact" drops whitespace, while "COMPACT" is not recognised and
  // the output stays indented.
  EXPECT_EQ(kSerializer.SerializeWithOptions(s, o)->substr(0, 16), R"({"version":"1.0")");
  o.Format = "COMPACT";
  EXPECT_EQ(kSerializer.SerializeWithOptions(s, o)->substr(0, 2), "{\n");

  // Without hashes, metadata or dependencies: no snapshots, graph or check,
  // yet the state hash.
  const auto bare = Serialized(s, SerializationOptions{.Version = "2"});
  EXPECT_EQ(bare["version"], "2");
  EXPECT_FALSE(bare.contains("dependency_graph"));
  EXPECT_FALSE(bare.contains("integrity_check"));
  EXPECT_EQ(bare["state_hash"], j["state_hash"]);
}

GovernanceState Sample() {
  GovernanceState s = NewGovernanceState();
  (*s.DataObjects)["customers"] = std::make_shared<DataObjectState>(DataObjectState{
      .Name = "customers",
      .Tags = std::map<std::string, std::string>{{"team", "crm"}},
      .CreatedAt = base::Time::FromUnix(100),
      .UpdatedAt = base::Time::FromUnix(200)});
  (*s.DataObjects)["shared"] = std::make_shared<DataObjectState>(DataObjectState{.Name = "shared"});
  (*s.DataObjects)["ghost"] = nullptr;
  (*s.Implementations)["shared"] = std::make_shared<ImplementationState>(
      ImplementationState{.Name = "shared", .DataObject = "customers"});
  (*s.Implementations)["orders_pg"] = std::make_shared<ImplementationState>(
      ImplementationState{.Name = "orders_pg", .DataObject = "orders"});
  (*s.PermissionSets)["readers"] = std::make_shared<PermissionSetState>();
  (*s.Roles)["admin"] = std::make_shared<RoleState>();
  (*s.Dependencies)["shared"] = {"customers", "nowhere", "orders_pg"};
  (*s.Dependencies)["customers"] = {};
  (*s.Dependencies)["unknown"] = {"customers"};
  return s;
}

TEST(ResourceSerializerTest, SnapshotsGraphAndIntegrityCheck) {
  const GovernanceState s = Sample();
  const auto j = Serialized(s, DefaultSerializationOptions());
  // The count is 7: three data objects (ghost counts although it is null), two implementations,
  // one permission set and one role.
  EXPECT_EQ(j["resource_count"], 7);

  const auto& customers = j["data_object_snapshots"]["customers"];
  EXPECT_EQ(customers["resource_type"], "quodra_data_object");
  EXPECT_EQ(customers["hash"], Hash((*s.DataObjects).at("customers")));
  EXPECT_EQ(customers["state"]["name"], "customers");
  EXPECT_FALSE(customers.contains("dependencies"));  // an empty list
  // Metadata times are UTC text, so 100 s after the epoch reads 00:01:40 and 200 s reads 00:03:20.
  // Tags appear for data objects only, as the implementation check below shows.
  EXPECT_EQ(customers["metadata"].dump(),
            R"({"created_at":"1970-01-01T00:01:40Z","tags":{"team":"crm"},)"
            R"("updated_at":"1970-01-01T00:03:20Z","version":1})");
  const auto& ghost = j["data_object_snapshots"]["ghost"];
  EXPECT_TRUE(ghost["state"].is_null());
  // The null ghost keeps a snapshot with a null state and the hash of the empty object.
  EXPECT_EQ(ghost["hash"], Sha256("{}"));
  // Dependencies are listed as given, including targets that do not exist.
  EXPECT_EQ(j["implementation_snapshots"]["shared"]["dependencies"].dump(),
            R"(["customers","nowhere","orders_pg"])");
  EXPECT_EQ(j["implementation_snapshots"]["shared"]["resource_type"],
            "quodra_data_object_implementation");
  EXPECT_FALSE(j["implementation_snapshots"]["shared"]["metadata"].contains("tags"));
  EXPECT_EQ(j["permission_snapshots"].size(), 1u);
  EXPECT_EQ(j["view_snapshots"], nlohmann::json::object());

  // Nodes: data objects (customers, ghost, shared), then implementations
  // (orders_pg, shared); "shared" starts its edges at the implementation.
  const auto& g = j["dependency_graph"];
  // Only data objects and implementations become nodes, each group sorted by name: node_0
  // customers, node_1 ghost, node_2 shared, node_3 orders_pg, node_4 the implementation shared.
  ASSERT_EQ(g["nodes"].size(), 5u);
  EXPECT_EQ(g["nodes"][1].dump(),
            R"({"id":"node_1","level":0,"resource_name":"ghost","resource_type":"quodra_data_object"})");
  EXPECT_EQ(g["nodes"][4]["level"], 1);
  // The list under "shared" belongs to the implementation node_4, which is why it gets level 1.
  // "nowhere" and the "unknown" entry have no node and produce no edge, leaving only the edges to
  // customers and orders_pg.
  EXPECT_EQ(g["edges"].dump(),
            R"([{"from":"node_4","relationship":"depends_on","to":"node_0"},)"
            R"({"from":"node_4","relationship":"depends_on","to":"node_3"}])");

  const auto& check = j["integrity_check"];
  EXPECT_EQ(check["total_resources"], 7);
  // orders_pg names the data object orders, which the state lacks, and the same message appears in
  // both lists.
  const char* issue = "Implementation orders_pg references non-existent data object orders";
  EXPECT_EQ(check["validation_errors"], nlohmann::json::array({issue}));
  EXPECT_EQ(check["consistency_issues"], nlohmann::json::array({issue}));

  // Read back, the states are generic values that hash as the records do.
  auto back = kSerializer.DeserializeEnhanced(kSerializer.SerializeWithOptions(s, DefaultSerializationOptions()).value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ResourceCount, 7);
  EXPECT_TRUE(SnapshotStateValue(back->DataObjectSnapshots.at("ghost").State)->is_null());
  EXPECT_EQ(SnapshotStateValue(back->DataObjectSnapshots.at("customers").State)->Find("name")->as_string(),
            "customers");
  ASSERT_TRUE(back->IntegrityCheck.has_value());
  // Deserialized snapshot states are raw generic values rather than typed records, yet hashing
  // each one reproduces the hash stored beside it.
  for (const auto* snaps : {&back->DataObjectSnapshots, &back->ImplementationSnapshots}) {
    for (const auto& [name, snap] : *snaps) {
      ASSERT_TRUE(std::holds_alternative<RawState>(snap.State));
      auto value = SnapshotStateValue(snap.State);
      ASSERT_TRUE(value.ok());
      EXPECT_EQ(*kSerializer.calculateResourceHash(*value), snap.Hash) << name;
    }
  }
}

TEST(ResourceSerializerTest, DeserializeEnhancedFailsOnMalformedInput) {
  // A resource_count given as text fails the whole parse with the stated prefix.
  auto r = kSerializer.DeserializeEnhanced(R"({"resource_count": "many"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to deserialize enhanced governance state: ", 0), 0u);
}

}  // namespace
}  // namespace quodra::state
