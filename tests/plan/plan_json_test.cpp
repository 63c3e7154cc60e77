/*
 * Tests the JSON form of plans and database states: round trips, which members are written when
 * empty, escaping, summary counts and the Value conversions of state records. A change's typed
 * desired object is checked against the metadata entry it is written in place of. Most tests build
 * a Plan in memory, encode it, decode the text and encode again, and expect identical bytes.
 */
#include "plan/plan_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "support/paths.h"

namespace quodra::plan {
namespace {

using namespace std::chrono_literals;

// Path of a fixture under tests/plan/testdata in the source tree.
std::string Testdata(const std::string& name) {
  return testing::SourceDir() + "/tests/plan/testdata/" + name;
}

// A minimal table change of the given type and risk. Its other members keep their defaults, which
// the tests rely on to see what is left out of the text.
Change MakeChange(const std::string& type, const std::string& risk) {
  Change c;
  c.ID = "x";
  c.Type = type;
  c.Risk = risk;
  c.Category = kCategoryMigrationRequired;
  c.Resource.Type = kResourceTable;
  return c;
}

// TZ is set to UTC so times in the fixture format the same way on every machine, which the
// byte-for-byte comparison needs.
TEST(PlanFileTest, FixtureRoundTripsByteForByte) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string path = Testdata("plan_file.json");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto plan = LoadPlanFromFile(path);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // Decoding and then re-encoding must reproduce the fixture exactly, including key order,
  // indentation and escapes.
  EXPECT_EQ(EncodePlan(*plan), *text);

  ASSERT_TRUE(plan->Changes.has_value());
  // Warnings stays absent after reading rather than becoming an empty list.
  EXPECT_FALSE(plan->Warnings.has_value());
  const Change& drop = (*plan->Changes)[1];
  // The warning holds <, > and && as plain characters after reading, whatever escaped form the
  // file uses.
  EXPECT_EQ(drop.Validation.Warnings[0], "a < b && c > d");
  EXPECT_EQ(drop.EstimatedDuration, 5s);
  EXPECT_TRUE(drop.IsDrift);
  ASSERT_TRUE(drop.Validation.DataAnalysis.has_value());
  EXPECT_EQ(drop.Validation.DataAnalysis->MaxValue, base::Value(1250));
  EXPECT_EQ((*plan->Changes)[0].Rollback, Strings{"DROP TABLE IF EXISTS app.users"});
  // The desired table is read into its record, out of the metadata.
  const Change& create = (*plan->Changes)[0];
  ASSERT_TRUE(create.Desired.has_value());
  EXPECT_EQ(std::get<TableState>(*create.Desired).Columns.at("id").Position, 1);
  EXPECT_TRUE(create.Validation.Metadata.empty());
}

// The typed desired object is written where the metadata map would hold it
// as a value (keys sorted, nested keys sorted too), and read back into the
// same record.
TEST(PlanFileTest, DesiredObjectIsTheMetadataMemberItReplaces) {
  // One desired object of each of five kinds, each paired with the resource type it is filed
  // under.
  TableState table;
  table.Name = "t";
  table.Columns["id"].Name = "id";
  table.Columns["id"].DefaultValue = "0";
  ViewState view;
  view.Name = "v";
  view.Definition = "SELECT 1 WHERE a < b";
  IndexState index;
  index.Name = "i";
  index.Columns = {"a", "lower(b)"};
  AggregateState aggregate;
  aggregate.InputTypes = {"integer"};
  ColumnState column;
  column.Name = "c";
  column.Length = 12;
  const std::vector<std::pair<const char*, DesiredObject>> cases = {
      {kResourceTable, table},
      {kResourceView, view},
      {kResourceIndex, index},
      {kResourceAggregate, aggregate},
      {kResourceColumn, DesiredColumn{"t", "", column}},
  };
  for (const auto& [type, desired] : cases) {
    // Each kind runs with and without the unrelated keys alpha and zeta. This checks that the
    // desired entry sorts among them and that they survive decoding.
    for (const bool others : {false, true}) {
      Change typed = MakeChange(kChangeCreate, kRiskLow);
      typed.Resource.Type = type;
      if (others) {
        typed.Validation.Metadata = {{"alpha", base::Value(1)}, {"zeta", base::Value("z")}};
      }
      // untyped is copied before Desired is set, so it differs only in carrying the object as a
      // plain Value under kDesiredKey. Both must encode to the same text.
      Change untyped = typed;
      typed.Desired = desired;
      untyped.Validation.Metadata[kDesiredKey] = ToValue(desired);
      Plan a, b;
      a.Changes = std::vector<Change>{typed};
      b.Changes = std::vector<Change>{untyped};
      const std::string text = EncodePlan(a);
      EXPECT_EQ(text, EncodePlan(b)) << type;

      // Decoding yields the typed form: Desired is filled, the key leaves the metadata, and only
      // the other two keys remain.
      auto back = DecodePlan(text);
      ASSERT_TRUE(back.ok()) << back.error().message();
      const Change& read = back->Changes->at(0);
      ASSERT_TRUE(read.Desired.has_value()) << type;
      EXPECT_EQ(*read.Desired, desired) << type;
      EXPECT_EQ(read.Validation.Metadata.count(kDesiredKey), 0u);
      EXPECT_EQ(read.Validation.Metadata.size(), others ? 2u : 0u);
      EXPECT_EQ(EncodePlan(*back), text);
    }
  }
}

// A desired object that does not read as its record stays in the metadata
// as written (apply names its fault), and is written back unchanged.
TEST(PlanFileTest, UndecodableDesiredObjectStaysAsWritten) {
  // Values that do not read as their record: a table whose columns member is a string, a column
  // object holding only schema, a view given as a bare string, and a TRIGGER type.
  const std::vector<std::pair<const char*, base::Value>> cases = {
      {kResourceTable, base::Value(base::Value::Map{{"columns", base::Value("oops")}})},
      {kResourceColumn, base::Value(base::Value::Map{{"schema", base::Value("s")}})},
      {kResourceView, base::Value("v")},
      {"TRIGGER", base::Value(base::Value::Map{})},
  };
  for (const auto& [type, value] : cases) {
    Change c = MakeChange(kChangeCreate, kRiskLow);
    c.Resource.Type = type;
    c.Validation.Metadata[kDesiredKey] = value;
    Plan plan;
    plan.Changes = std::vector<Change>{c};
    const std::string text = EncodePlan(plan);
    auto back = DecodePlan(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    const Change& read = back->Changes->at(0);
    // Decoding still succeeds. Desired stays empty and the raw value stays under kDesiredKey, so
    // re-encoding gives the same text.
    EXPECT_FALSE(read.Desired.has_value()) << type;
    EXPECT_EQ(read.Validation.Metadata.at(kDesiredKey), value) << type;
    EXPECT_EQ(EncodePlan(*back), text);
  }
}

TEST(PlanFileTest, AbsentAndEmptyListsStayApart) {
  Plan plan;
  plan.Timestamp = base::Time::FromUnix(0);
  // With every optional list unset, each of the four keys is written as null rather than being
  // dropped.
  std::string absent = EncodePlan(plan);
  for (const char* key : {"changes", "warnings", "changes_by_risk", "changes_by_category"}) {
    EXPECT_NE(absent.find(fmt::format("\"{}\": null", key)), std::string::npos) << absent;
  }
  // emplace makes the optionals present but empty, and BuildSummary of no changes gives empty
  // count maps, so the same keys become [] and {}.
  plan.Changes.emplace();
  plan.Warnings.emplace();
  plan.Summary = BuildSummary({});
  std::string empty = EncodePlan(plan);
  EXPECT_NE(empty.find("\"changes\": []"), std::string::npos) << empty;
  EXPECT_NE(empty.find("\"warnings\": []"), std::string::npos);
  EXPECT_NE(empty.find("\"changes_by_risk\": {}"), std::string::npos);
  EXPECT_NE(empty.find("\"changes_by_category\": {}"), std::string::npos);
  EXPECT_EQ(absent.back(), '\n');
  // Both forms decode and re-encode to the same bytes, so null and empty stay apart through a
  // round trip.
  for (const auto& text : {absent, empty}) {
    auto back = DecodePlan(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(EncodePlan(*back), text);
  }
  // A plan without changes writes no metadata key anywhere.
  EXPECT_EQ(absent.find("\"metadata\""), std::string::npos);
}

// Empty optional members of a change are left out, while its boolean validation flags and the sql
// list are written even when false or empty.
TEST(PlanFileTest, ChangeMembersLeftOutWhenEmpty) {
  Change c = MakeChange(kChangeCreate, kRiskLow);
  c.EstimatedDuration = 5s;
  Plan plan;
  plan.Changes = std::vector<Change>{c};
  const std::string text = EncodePlan(plan);
  for (const char* absent : {"\"rollback\"", "\"dependencies\"", "\"is_drift\"", "\"schema\"",
                             "\"data_analysis\"", "\"errors\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  // estimated_duration is written in nanoseconds, so 5s becomes 5000000000.
  for (const char* present :
       {"\"valid\": false", "\"requires_data_check\": false", "\"requires_backup\": false",
        "\"requires_index_rebuild\": false", "\"requires_downtime\": false",
        "\"estimated_duration\": 5000000000", "\"sql\": []"}) {
    EXPECT_NE(text.find(present), std::string::npos) << present;
  }
}

TEST(PlanFileTest, SqlWithLessThanIsEscapedAndReadsBack) {
  Change c = MakeChange(kChangeCreate, kRiskLow);
  c.SQL = {"SELECT 1 WHERE a < b"};
  Plan plan;
  plan.Changes = std::vector<Change>{c};
  const std::string text = EncodePlan(plan);
  EXPECT_NE(text.find("a \\u003c b"), std::string::npos);
  auto back = DecodePlan(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back->Changes)[0].SQL[0], "SELECT 1 WHERE a < b");
}

TEST(PlanFileTest, Reading) {
  // Unknown top-level keys such as extra are ignored, and a null changes list reads as absent.
  auto nullChanges = DecodePlan(R"({"changes": null, "extra": {"x": [1, 2]}, "version": "1.0"})");
  ASSERT_TRUE(nullChanges.ok()) << nullChanges.error().message();
  EXPECT_TRUE(nullChanges->Changes.value_or(std::vector<Change>{}).empty());
  EXPECT_EQ(nullChanges->Version, "1.0");

  // Malformed JSON, a timestamp that is not a time, and durations given as a string or a fraction
  // all fail to decode.
  for (const char* bad :
       {"not json", R"({"timestamp": "yesterday"})", R"({"summary": {"estimated_duration": "5s"}})",
        R"({"changes": [{"estimated_duration": 1.5}]})"}) {
    EXPECT_FALSE(DecodePlan(bad).ok()) << bad;
  }
}

TEST(PlanFileTest, LoadErrors) {
  const auto dir = std::filesystem::temp_directory_path() / "quodra-plan-json-test";
  std::filesystem::create_directories(dir);
  const std::string garbage = (dir / "garbage.json").string();
  // WriteFileAtomic returns an error value that is false on success.
  ASSERT_FALSE(base::WriteFileAtomic(garbage, "{oops"));
  auto parsed = LoadPlanFromFile(garbage);
  ASSERT_FALSE(parsed.ok());
  // rfind from position 0 matches only at the start, so this is a starts-with check.
  EXPECT_EQ(parsed.error().message().rfind("failed to parse plan file: ", 0), 0u)
      << parsed.error().message();
  // A missing file fails at reading, with a different prefix from a file that exists but does not
  // parse.
  auto missing = LoadPlanFromFile((dir / "missing.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("failed to read plan file: ", 0), 0u);
  std::filesystem::remove_all(dir);
}

// Each case lists change types and risks with the expected flags. A DELETE makes the summary
// destructive, a high-risk change requires approval, and low and medium alone do not.
TEST(PlanSummaryTest, CountsAndFlags) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> changes;  // type, risk
    bool destructive;
    bool approval;
  };
  const Case cases[] = {
      {{{kChangeUpdate, kRiskHigh}, {kChangeDelete, kRiskCritical}}, true, true},
      {{{kChangeUpdate, kRiskHigh}}, false, true},
      {{{kChangeCreate, kRiskLow}, {kChangeCreate, kRiskMedium}}, false, false},
  };
  for (const auto& tc : cases) {
    std::vector<Change> changes;
    for (const auto& [type, risk] : tc.changes) changes.push_back(MakeChange(type, risk));
    // Only the first change has a duration, so the summary's estimate is 2s in every case.
    changes[0].EstimatedDuration = 2s;
    const PlanSummary s = BuildSummary(changes);
    EXPECT_EQ(s.HasDestructive, tc.destructive);
    EXPECT_EQ(s.RequiresApproval, tc.approval);
    EXPECT_EQ(s.TotalChanges, static_cast<std::int64_t>(tc.changes.size()));
    EXPECT_EQ(s.EstimatedDuration, 2s);
  }
  // changes_by_type is written with sorted keys, CREATE before DELETE, and the change with an
  // empty risk is counted under the empty key.
  std::vector<Change> changes = {MakeChange(kChangeDelete, kRiskLow),
                                 MakeChange(kChangeCreate, kRiskLow),
                                 MakeChange(kChangeCreate, "")};
  Plan plan;
  plan.Summary = BuildSummary(changes);
  const std::string text = EncodePlan(plan);
  EXPECT_NE(text.find("\"changes_by_type\": {\n      \"CREATE\": 2,\n      \"DELETE\": 1\n    }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"\": 1"), std::string::npos) << "the empty risk counts under the empty key";
}

// A state with a column, materialized view storage parameters and an enum type must decode to an
// equal state and re-encode to the same text.
TEST(DatabaseStateJsonTest, RecordsRoundTrip) {
  DatabaseState s;
  TableState t;
  t.Name = "users";
  t.Columns["id"] = ColumnState{
      "id",  "integer", 10, std::nullopt, std::nullopt, false, std::string("0"), false, true,
      false, "",        1};
  s.Tables["users"] = t;
  s.MaterializedViews["mv"].StorageParams = {{"fillfactor", "70"}};
  s.Types["mood"].EnumInfo = EnumState{{EnumValueState{"happy", 1.5, 1}}};
  const std::string text = EncodeDatabaseState(s, 2);
  auto back = DecodeDatabaseState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(EncodeDatabaseState(*back, 2), text);
  // The column's unset precision is left out of the text.
  EXPECT_EQ(text.find("\"precision\""), std::string::npos);

  // As a Value, a record is what its JSON text reads back as, and it decodes
  // to the record again.
  auto parsed = base::ParseJSON(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(ToValue(t), *parsed->Find("tables")->Find("users"));
  EXPECT_EQ(ToValue(s.MaterializedViews["mv"]), *parsed->Find("materialized_views")->Find("mv"));
  TableState decoded;
  ASSERT_FALSE(FromValue(ToValue(t), decoded));
  EXPECT_EQ(decoded, t);
}

TEST(DatabaseStateJsonTest, ValueDecodingFollowsTheTextRules) {
  // Unknown members are ignored, nulls leave scalars alone, and a member of
  // the wrong kind fails naming where it sits.
  using M = base::Value::Map;
  // extra is unknown and comment is null; neither fails, and the nested column takes position 3
  // from the only member given.
  const base::Value good(M{{"name", base::Value("t")},
                           {"extra", base::Value(1)},
                           {"comment", base::Value()},
                           {"columns", base::Value(M{{"id", base::Value(M{{"position", base::Value(3)}})}})}});
  TableState t;
  ASSERT_FALSE(FromValue(good, t));
  EXPECT_EQ(t.Name, "t");
  EXPECT_EQ(t.Columns.at("id").Position, 3);

  struct Case {
    base::Value value;
    std::string error;
  };
  // Errors name the path to the bad member, joining object keys with dots as in
  // columns.id.nullable. The top-level case has no path prefix.
  const std::vector<Case> cases = {
      {base::Value("x"), "expected an object"},
      {base::Value(M{{"columns", base::Value("oops")}}), "columns: expected an object"},
      {base::Value(M{{"columns", base::Value(M{{"id", base::Value(M{{"nullable", base::Value(1)}})}})}}),
       "columns.id.nullable: expected a boolean"},
      {base::Value(M{{"columns", base::Value(M{{"id", base::Value(M{{"position", base::Value(1.5)}})}})}}),
       "columns.id.position: expected an integer"},
  };
  for (const auto& c : cases) {
    TableState out;
    const base::Error err = FromValue(c.value, out);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.message(), c.error);
  }
}

}  // namespace
}  // namespace quodra::plan
