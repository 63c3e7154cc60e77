/*
 * Tests the governance document: serialising a new document, round trips of a populated one, and
 * tolerant decoding of unknown and missing keys. It also covers parallel reading of large record
 * maps, whose results and errors must match a sequential read, plus record lookup by kind and the
 * cross-reference check between implementations, sync jobs and data objects. Output is compared
 * both parsed and as exact text, so key order and indentation are held fixed.
 */
#include "state/governance_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Records are built with designated initializers that leave the other fields
// at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::state {
namespace {

template <typename T>
std::shared_ptr<T> Rec(T v) {
  return std::make_shared<T>(std::move(v));
}

// The map keys in the order Serialize writes them after version and the two times. The first
// twelve are record kinds; dependencies and resource_hashes hold lists and strings and never count
// as records.
const char* const kMapKeys[] = {"data_objects",     "implementations", "permission_sets",
                                "encryption_policies", "sync_jobs",   "views",
                                "functions",        "classifications", "permissions",
                                "roles",            "service_accounts", "identity_providers",
                                "dependencies",     "resource_hashes"};

// A new document has every map present and empty, equal created and updated times, two-space
// indentation, and version first.
TEST(GovernanceStateTest, NewDocumentSerialisesEveryMapEmptyAndEqualTimes) {
  const auto text = NewGovernanceState().Serialize();
  ASSERT_TRUE(text.ok()) << text.error().message();
  const auto j = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(j["version"], "1.0");
  EXPECT_EQ(j["created_at"], j["updated_at"]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"version", "created_at", "updated_at"};
  want.insert(want.end(), std::begin(kMapKeys), std::end(kMapKeys));
  EXPECT_EQ(keys, want);
  for (const char* k : kMapKeys) EXPECT_EQ(j[k], nlohmann::ordered_json::object()) << k;
  EXPECT_NE(text->find("\n  \"version\": \"1.0\""), std::string::npos) << *text;
}

// Four records across four kinds, plus one dependency and one hash. GetResourceCount therefore
// gives 4.
GovernanceState Populated() {
  GovernanceState s = NewGovernanceState();
  DataObjectColumn col{.Name = "id", .Type = "int", .PrimaryKey = true};
  (*s.DataObjects)["customers"] = Rec(DataObjectState{
      .Name = "customers", .Classification = "pii", .Owner = "team", .Compliance = {{"gdpr"}},
      .Columns = {{col}}, .Encryption = EncryptionConfig{true, "aes", 256}});
  (*s.Implementations)["customers_pg"] =
      Rec(ImplementationState{.Name = "customers_pg", .DataObject = "customers",
                              .Options = {{{"n", base::Value(std::int64_t{3})}}}});
  (*s.SyncJobs)["job"] = Rec(SyncJobState{.Name = "job", .LastRun = base::Time::FromUnix(5, 7)});
  (*s.Roles)["reader"] = Rec(RoleState{.Name = "reader", .Permissions = {{}}});
  (*s.Dependencies)["customers_pg"] = {"customers"};
  (*s.ResourceHashes)["customers"] = "abc";
  return s;
}

// Unset optional members are written as null rather than left out, and an empty permissions list
// stays an empty array. An unset time inside a record is written as the zero time, while last_run
// keeps its nanoseconds.
TEST(GovernanceStateTest, RoundTripKeepsRecordsNullsAndFieldOrder) {
  const GovernanceState s = Populated();
  const auto text = s.Serialize();
  ASSERT_TRUE(text.ok());
  const auto back = DeserializeGovernanceState(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back->Serialize(), *text);

  const auto j = nlohmann::ordered_json::parse(*text);
  const auto& customers = j["data_objects"]["customers"];
  // The record's fields start with name, so declaration order is kept in the output.
  EXPECT_EQ(customers.begin().key(), "name");
  EXPECT_TRUE(customers["tags"].is_null());         // absent map
  EXPECT_TRUE(customers["lifecycle"].is_null());    // absent record
  EXPECT_EQ(customers["columns"][0]["default"], nullptr);
  EXPECT_TRUE(customers["columns"][0]["constraints"].is_null());
  EXPECT_EQ(customers["encryption"]["key_size"], 256);
  EXPECT_EQ(j["roles"]["reader"]["permissions"], nlohmann::ordered_json::array());
  EXPECT_TRUE(j["sync_jobs"]["job"]["next_run"].is_null());
  EXPECT_EQ(j["sync_jobs"]["job"]["last_run"], "1970-01-01T00:00:05.000000007Z");
  EXPECT_EQ(j["sync_jobs"]["job"]["created_at"], "0001-01-01T00:00:00Z");
}

// Unknown keys are skipped, and missing maps stay absent and serialise as null. A null record
// still counts toward GetResourceCount and passes ValidateConsistency.
TEST(GovernanceStateTest, DeserializeIgnoresUnknownKeysAndLeavesAbsentOnesEmpty) {
  const auto s = DeserializeGovernanceState(
      R"({"resources":[],"version":"1.0","data_objects":{"a":null},"extra":{"x":1}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Version, "1.0");
  EXPECT_TRUE(s->CreatedAt.IsZero());
  EXPECT_FALSE(s->Implementations.has_value());
  ASSERT_TRUE(s->DataObjects.has_value());
  EXPECT_EQ(s->DataObjects->at("a"), nullptr);
  EXPECT_EQ(s->GetResourceCount(), 1);
  EXPECT_TRUE(s->ValidateConsistency().empty());
  const auto j = nlohmann::ordered_json::parse(*s->Serialize());
  EXPECT_TRUE(j["implementations"].is_null());

  // Truncated text, a numeric version and a created_at that is not a timestamp are all refused.
  for (const char* bad : {"{", R"({"version":3})", R"({"created_at":"yesterday"})"}) {
    EXPECT_FALSE(DeserializeGovernanceState(bad).ok()) << bad;
  }
}

// A record map of a megabyte or more is read on several threads; the result
// and, on malformed text, the error are those of reading it in order.
TEST(GovernanceStateTest, LargeRecordMapsReadAsInOrder) {
  GovernanceState s = NewGovernanceState();
  const std::string filler(900, 'x');
  for (int i = 0; i < 2000; ++i) {
    // Object 7's name holds a quote and "},{", and every description ends with an escaped
    // backslash and quote. Brace and quote characters therefore occur inside strings throughout
    // the map.
    const std::string name = i == 7 ? "odd \"},{ name" : "object_" + std::to_string(i);
    (*s.DataObjects)[name] = Rec(DataObjectState{
        .Name = name, .Description = filler + "\\\"" + std::to_string(i),
        .Columns = {{DataObjectColumn{.Name = "id", .PrimaryKey = true}}}});
  }
  (*s.DataObjects)["nothing"] = nullptr;
  const std::string text = *s.Serialize();
  // Two shifted left by 20 is 2 MiB, well over the megabyte size at which reading goes parallel.
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  const auto back = DeserializeGovernanceState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back->Serialize(), text);

  // A key that comes twice keeps its last value.
  std::string twice = text;
  // A second "object_5": null is inserted at the end of data_objects. The later null wins, and the
  // size stays 2001 (2000 objects plus "nothing"), so no extra entry appears.
  twice.insert(twice.find("\n  },\n  \"implementations\""), ",\n    \"object_5\": null");
  const auto last = DeserializeGovernanceState(twice);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->DataObjects->at("object_5"), nullptr);
  EXPECT_EQ(last->DataObjects->size(), 2001u);

  const std::string lateKind = "\"object_1998\": {";
  // early and late find a primary_key in object_10 and object_1998. valueAt then steps past the
  // key to its value, so errors can be checked at exact offsets in different parts of the map.
  const std::size_t early = text.find("\"primary_key\": true", text.find("\"object_10\": {"));
  const std::size_t late = text.find("\"primary_key\": true", text.find(lateKind));
  const std::size_t valueAt = std::string_view("\"primary_key\": ").size();
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // A value of the wrong kind near the end.
      {std::string(text).replace(late + valueAt, 4, "\"x\""),
       fmt::format("expected true or false at offset {}", late + valueAt)},
      // The text ends inside the map.
      {text.substr(0, late), fmt::format("unexpected end of JSON input at offset {}", late)},
      // A value of the wrong kind before a syntax error: the first one wins.
      {std::string(text).replace(late, 1, "]").replace(early + valueAt, 4, "1234"),
       fmt::format("expected true or false at offset {}", early + valueAt)},
  };
  // Each broken text must give the sequential reader's exact message. With two errors, the one at
  // the earlier offset is reported even though it is a type error and the later one is a syntax
  // error.
  for (const auto& c : cases) {
    const auto got = DeserializeGovernanceState(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// GetResourceCount ignores dependencies and hashes.
TEST(GovernanceStateTest, ResourceCountAndRecordsByKind) {
  const GovernanceState s = Populated();
  EXPECT_EQ(s.GetResourceCount(), 4);  // dependencies and hashes never count
  const auto objects = s.GetResourcesByType("data_objects");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(std::get<std::shared_ptr<DataObjectState>>(objects.at("customers")).get(),
            s.DataObjects->at("customers").get());
  EXPECT_EQ(s.GetResourcesByType("roles").size(), 1u);
  // Lookup by kind is exact: a different case, a trailing space, the two non-record maps and the
  // empty string all give nothing.
  for (const char* kind : {"Data_Objects", "data_objects ", "dependencies", "resource_hashes", ""}) {
    EXPECT_TRUE(s.GetResourcesByType(kind).empty()) << kind;
  }
  // resourceExists finds data objects and implementations but not the sync job "job".
  EXPECT_TRUE(s.resourceExists("customers"));
  EXPECT_TRUE(s.resourceExists("customers_pg"));
  EXPECT_FALSE(s.resourceExists("job"));
}

// Each case starts from Populated with its sync jobs cleared. An empty data object is reported
// with nothing after "object". A job with empty ends or an implementation source passes. Source is
// reported before destination, and implementation issues come before sync-job issues whatever the
// insertion order.
TEST(GovernanceStateTest, ValidateConsistency) {
  struct Case {
    const char* name;
    std::function<void(GovernanceState&)> edit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"consistent", [](GovernanceState&) {}, {}},
      {"implementation with empty data object",
       [](GovernanceState& s) { (*s.Implementations)["i"] = Rec(ImplementationState{}); },
       {"Implementation i references non-existent data object "}},
      {"sync job with empty ends and an implementation source",
       [](GovernanceState& s) {
         (*s.SyncJobs)["j"] = Rec(SyncJobState{.Source = "customers_pg"});
       },
       {}},
      {"sync job naming neither kind, source first",
       [](GovernanceState& s) {
         (*s.SyncJobs)["j"] = Rec(SyncJobState{.Source = "x", .Destination = "y"});
       },
       {"Sync job j references non-existent source x",
        "Sync job j references non-existent destination y"}},
      {"implementation issues before sync-job issues",
       [](GovernanceState& s) {
         (*s.SyncJobs)["a"] = Rec(SyncJobState{.Destination = "y"});
         (*s.Implementations)["z"] = Rec(ImplementationState{.DataObject = "gone"});
       },
       {"Implementation z references non-existent data object gone",
        "Sync job a references non-existent destination y"}},
  };
  for (const auto& c : cases) {
    GovernanceState s = Populated();
    s.SyncJobs->clear();
    c.edit(s);
    EXPECT_EQ(s.ValidateConsistency(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quodra::state
