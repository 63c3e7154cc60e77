// The PII scanner's rules: the pattern table, sample verification and
// masking, risk grading, column discovery in both stored layouts, and the
// keying of the stored findings.
#include "cli/commands/scan_pii.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/commands/scan_pii_sampler.h"
#include "plan/target.h"
#include "platform/sql/sql.h"
#include "platform/sql_services.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::cli::commands {
namespace {

// Each column name is tried against the pattern rows in order, and the first row whose text occurs
// anywhere in the name decides both type and confidence. Case is ignored, since User_Email_Address
// still matches. Because any substring counts, words such as capacity, statement and adobe_id are
// flagged, and these cases pin that behaviour. Bare name, username and id hit no row and come back
// with an empty type and zero confidence.
TEST(DetectPIIByPatternTest, FirstRowWithASubstringHitWins) {
  struct Case {
    const char* column;
    const char* type;
    double confidence;
  };
  const Case cases[] = {
      {"email", "email", 0.90},
      {"User_Email_Address", "email", 0.90},  // row 1 before row 6
      {"phone_number", "phone", 0.85},
      {"cancelled_at", "phone", 0.85},  // contains "cell"
      {"ssn", "ssn", 0.95},
      {"tax_id", "ssn", 0.95},
      {"cc_number", "credit_card", 0.90},
      {"first_name", "name", 0.70},
      {"surname", "name", 0.70},
      {"capacity", "address", 0.75},   // contains "city"
      {"statement", "address", 0.75},  // contains "state"
      {"adobe_id", "date_of_birth", 0.85},  // contains "dob"
      {"birthday", "date_of_birth", 0.85},
      {"username", "", 0},
      {"name", "", 0},
      {"id", "", 0},
  };
  for (const auto& c : cases) {
    // The data type is always TEXT here, so only the column name can change the result.
    PIIMatch m = detectPIIByPattern(c.column, "TEXT");
    EXPECT_EQ(m.Type, c.type) << c.column;
    EXPECT_DOUBLE_EQ(m.Confidence, c.confidence) << c.column;
  }
}

// verifyPIIPattern tests a whole sample value against the form of one PII type, so an email inside
// a sentence fails. An email needs a dotted domain ending in at least two letters, and a phone
// number with trailing text fails. A card number is sixteen digits, bare or grouped by spaces or
// dashes; twelve digits fail. An SSN is 3-2-4 digits with dashes, or nine bare digits. The types
// name and date_of_birth give false here even for values that look right.
TEST(VerifyPIIPatternTest, TheWholeValueMustHaveTheTypesForm) {
  struct Case {
    const char* value;
    const char* type;
    bool ok;
  };
  const Case cases[] = {
      {"ann.lee+news@example.co.uk", "email", true},
      {"ann@example", "email", false},
      {"ann@example.c", "email", false},
      {"write to ann@example.com", "email", false},
      {"+1 (555) 010-9999", "phone", true},
      {"555-0199", "phone", false},
      {"555 010 9999 x", "phone", false},
      {"4111 1111 1111 1111", "credit_card", true},
      {"4111-1111-1111-1111", "credit_card", true},
      {"4111111111111111", "credit_card", true},
      {"4111 1111 1111", "credit_card", false},
      {"123-45-6789", "ssn", true},
      {"123456789", "ssn", true},
      {"123-45-678", "ssn", false},
      {"ann@example.com", "name", false},  // no form for names
      {"1990-01-01", "date_of_birth", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyPIIPattern(c.value, c.type), c.ok) << c.type << ": " << c.value;
  }
}

// With no samples the pattern confidence comes back unchanged. Otherwise the result is 0.7 times
// the pattern confidence plus 0.3 times the share of samples that pass verifyPIIPattern. One valid
// email in four gives 0.7 * 0.9 + 0.3 * 0.25 = 0.705. A name column has nothing to verify, so its
// share is zero and 0.7 falls to 0.49.
TEST(AdjustConfidenceFromSamplesTest, BlendsInTheVerifiedShare) {
  EXPECT_DOUBLE_EQ(adjustConfidenceFromSamples({}, "email", 0.9), 0.9);
  EXPECT_DOUBLE_EQ(adjustConfidenceFromSamples({"a@b.io", "b@c.io"}, "email", 0.9), 0.7 * 0.9 + 0.3);
  EXPECT_DOUBLE_EQ(adjustConfidenceFromSamples({"a@b.io", "free text", "x", "y"}, "email", 0.9),
                   0.7 * 0.9 + 0.3 * 0.25);
  EXPECT_DOUBLE_EQ(adjustConfidenceFromSamples({"Ann", "Bob"}, "name", 0.7), 0.7 * 0.7);
}

// Lengths are counted in UTF-8 characters, not bytes. A value of six characters or fewer becomes
// **** alone, and a longer one keeps its first two and last two characters around ****. A byte
// that is not valid UTF-8 counts as one character and comes out as the replacement character. So
// the last case has eight characters and keeps ab at the front and f plus a replacement character
// at the end.
TEST(MaskSampleValueTest, KeepsTwoCharactersEachSideOfLongerValues) {
  struct Case {
    std::string value;
    std::string masked;
  };
  const Case cases[] = {
      {"", "****"},
      {"abcdef", "****"},
      {"abcdefg", "ab****fg"},
      {"ann@example.com", "an****om"},
      {"Zoë Ångström", "Zo****öm"},       // two-byte characters kept whole
      {"日本語のテキスト", "日本****スト"},  // three-byte characters
      {"ÅÅÅÅÅÅ", "****"},                 // six characters, twelve bytes
      {"ab\xff" "cdef\xfe", "ab****f\xEF\xBF\xBD"},  // an invalid byte is one character
  };
  for (const auto& c : cases) EXPECT_EQ(maskSampleValue(c.value), c.masked) << c.value;
}

// Builds one finding per type, all on table t, with columns c0, c1 and so on. Each finding has its
// own column until a test changes one.
std::vector<PIIClassification> Findings(std::initializer_list<const char*> types) {
  std::vector<PIIClassification> out;
  int n = 0;
  for (const char* t : types) {
    PIIClassification c;
    c.TableName = "t";
    c.ColumnName = "c" + std::to_string(n++);
    c.PIIType = t;
    out.push_back(c);
  }
  return out;
}

// Both the grade and the regulations come from the findings' PII types. An empty list is low with
// no regulation, and an ssn, credit_card or date_of_birth finding here makes the grade critical.
// The count alone does not decide: six email and phone findings are high and five emails are
// medium, yet seven name and address findings stay low. The map holds only the regulations that
// apply: sox comes with a card number, hipaa with a birth date, and all four with an SSN.
TEST(CalculateRiskLevelTest, GradesAndRegulationsByTheFindingsTypes) {
  using Impact = std::map<std::string, bool>;
  const Impact basic{{"ccpa", true}, {"gdpr", true}};
  const Impact all{{"ccpa", true}, {"gdpr", true}, {"hipaa", true}, {"sox", true}};
  struct Case {
    std::vector<PIIClassification> findings;
    std::string risk;
    Impact impact;
  };
  const Case cases[] = {
      {{}, "low", {}},
      {Findings({"ssn"}), "critical", all},
      {Findings({"email", "credit_card"}),
       "critical",
       {{"ccpa", true}, {"gdpr", true}, {"sox", true}}},
      {Findings({"date_of_birth"}), "critical", {{"ccpa", true}, {"gdpr", true}, {"hipaa", true}}},
      {Findings({"email", "email", "email", "email", "email", "phone"}), "high", basic},
      {Findings({"email", "email", "email", "email", "email"}), "medium", basic},
      {Findings({"name", "name", "address", "name", "name", "name", "name"}), "low", basic},
  };
  for (const auto& c : cases) {
    // The size is streamed only to help tell cases apart in a failure message; the ssn and
    // date_of_birth cases both have size 1.
    EXPECT_EQ(calculateRiskLevel(c.findings), c.risk) << c.findings.size();
    EXPECT_EQ(complianceImpact(c.findings), c.impact) << c.findings.size();
  }
}

// Builds a postgres_table resource named people with a single instance carrying the given
// attributes. Tests change its provider or append instances as needed.
state::ResourceState WithAttributes(state::ValueMap attributes) {
  state::ResourceState r;
  r.Type = "postgres_table";
  r.Name = "people";
  r.Provider = "postgres";
  state::ResourceInstance i;
  i.Attributes = std::move(attributes);
  r.Instances.push_back(i);
  return r;
}

// In the list layout each item must be a map with a non-empty name. An item with no name, with an
// empty name, or given as a bare string is skipped, and the rest keep list order. encrypted is
// honoured only as a boolean, so the text yes leaves ssn unencrypted, while type and
// encryption_type are copied as given.
TEST(ExtractColumnsTest, ReadsTheListLayoutAndSkipsWhatIsNotAColumn) {
  using base::Value;
  auto r = WithAttributes(
      {{"columns", Value(Value::List{
                       Value(Value::Map{{"name", "email"},
                                        {"type", "TEXT"},
                                        {"encrypted", true},
                                        {"encryption_type", "AES256"}}),
                       Value(Value::Map{{"name", "ssn"}, {"encrypted", "yes"}}),
                       Value(Value::Map{{"type", "TEXT"}}),
                       Value(Value::Map{{"name", ""}}),
                       Value("phone"),
                   })}});
  r.Instances.push_back(state::ResourceInstance{});  // never read
  auto columns = extractColumnsFromResource(r);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].Name, "email");
  EXPECT_EQ(columns[0].Type, "TEXT");
  EXPECT_TRUE(columns[0].IsEncrypted);
  EXPECT_EQ(columns[0].EncryptionType, "AES256");
  EXPECT_EQ(columns[1].Name, "ssn");
  EXPECT_FALSE(columns[1].IsEncrypted);  // "yes" is not a flag

  // A columns attribute that is neither a list nor a map yields no columns. A resource with no
  // instance at all also yields none rather than failing.
  EXPECT_TRUE(extractColumnsFromResource(WithAttributes({{"columns", "email"}})).empty());
  state::ResourceState bare;
  EXPECT_TRUE(extractColumnsFromResource(bare).empty());
}

// In the map layout kept by apply, each entry carries name, data_type and position, and columns
// come out sorted by position. Key order would give email, id, phone, so the expected id, phone,
// email follows positions 1, 2, 3. data_type fills Type, and the entry whose value is not a map is
// dropped, which leaves three columns.
TEST(ExtractColumnsTest, ReadsTheRecordsApplyKeepsInPositionOrder) {
  using base::Value;
  auto r = WithAttributes(
      {{"name", "people"},
       {"columns",
        Value(Value::Map{
            {"id", Value(Value::Map{{"name", "id"}, {"data_type", "INTEGER"}, {"position", 1}})},
            {"email",
             Value(Value::Map{{"name", "email"}, {"data_type", "VARCHAR(80)"}, {"position", 3}})},
            {"phone", Value(Value::Map{{"name", "phone"}, {"data_type", "TEXT"}, {"position", 2}})},
            {"junk", Value("not a column")},
        })}});
  auto columns = extractColumnsFromResource(r);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].Name, "id");
  EXPECT_EQ(columns[1].Name, "phone");
  EXPECT_EQ(columns[2].Name, "email");
  EXPECT_EQ(columns[2].Type, "VARCHAR(80)");
}

// Findings are keyed as table.column, so both findings, now on column c0 of table t, share the key
// t.c0. The later one, phone, replaces the email finding together with its masked samples.
TEST(ConvertPIIClassificationsTest, KeysByTableAndColumnWithTheLaterFindingWinning) {
  auto findings = Findings({"email", "phone"});
  findings[1].ColumnName = findings[0].ColumnName;
  findings[1].SampleValues = {"an****om"};
  auto converted = convertPIIClassifications(findings);
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(converted.begin()->first, "t.c0");
  EXPECT_EQ(converted.begin()->second.PIIType, "phone");
  EXPECT_EQ(converted.begin()->second.SampleValues, std::vector<std::string>{"an****om"});
}

// For PostgreSQL, plain lower-case names stay bare. A name holding a double quote, or the reserved
// word select, is wrapped in double quotes with inner quotes doubled, and an empty schema drops
// the prefix. The SQLite form quotes every name and omits the schema main. MySQL wraps each name
// in backticks and doubles a backtick inside one. The limit is appended as given.
TEST(SampleQueryTest, QuotesEveryNameForTheDialect) {
  EXPECT_EQ(PIISampler::SampleQuery("postgres", "public", "people", {"email", "Odd\"Name"}, 50),
            "SELECT email, \"Odd\"\"Name\" FROM public.people LIMIT 50");
  EXPECT_EQ(PIISampler::SampleQuery("postgres", "", "select", {"email"}, 5),
            "SELECT email FROM \"select\" LIMIT 5");
  EXPECT_EQ(PIISampler::SampleQuery("sqlite", "main", "people", {"email"}, 10),
            "SELECT \"email\" FROM \"people\" LIMIT 10");
  EXPECT_EQ(PIISampler::SampleQuery("mysql", "app", "peo`ple", {"email"}, 10),
            "SELECT `email` FROM `app`.`peo``ple` LIMIT 10");
}

// A state whose target is the SQLite file `path`, holding the table
// "people" of `provider`.
state::State SQLiteState(const std::string& path, const std::string& provider) {
  state::State s;
  plan::DatabaseTarget target;
  target.ProviderType = "sqlite";
  target.Database = path;
  // BindTarget stores the target in the state. Clearing the state's metadata later leaves no
  // target, so that is where the sampler looks for it.
  plan::BindTarget(s, target);
  s.Resources.push_back(WithAttributes({{"name", "people"}, {"schema", "public"}}));
  // Only the provider varies between calls, so the check that the resource's provider matches the
  // target's can be exercised on the same file.
  s.Resources.back().Provider = provider;
  return s;
}

// Sample reads the target database recorded in the state and returns each column's non-null values
// in row order, with the number of rows read capped by the limit.
TEST(PIISamplerTest, ReadsTheTargetsRowsAndRefusesWhatItCannotReach) {
  testing::TempDir dir;
  const std::string path = dir / "app.db";
  {
    auto db = platform::sql::OpenSQLite({path});
    ASSERT_TRUE(db->Exec(base::Context::Background(),
                         "CREATE TABLE people (email TEXT, \"odd name\" TEXT)")
                    .ok());
    // The second row has no email and the third no odd name, so each column's samples skip one
    // row's NULL.
    for (const char* row : {"('a@b.io', 'x')", "(NULL, 'y')", "('c@d.io', NULL)"}) {
      ASSERT_TRUE(db->Exec(base::Context::Background(),
                           std::string("INSERT INTO people VALUES ") + row)
                      .ok());
    }
  }
  // odd name contains a space, so the read only works if the name is quoted.
  const std::vector<std::string> columns{"email", "odd name"};

  state::State s = SQLiteState(path, "sqlite");
  PIISampler sampler(s);
  auto all = sampler.Sample(s.Resources[0], columns, 50);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ((*all)["email"], (std::vector<std::string>{"a@b.io", "c@d.io"}));
  EXPECT_EQ((*all)["odd name"], (std::vector<std::string>{"x", "y"}));
  auto limited = sampler.Sample(s.Resources[0], columns, 1);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ((*limited)["email"], std::vector<std::string>{"a@b.io"});

  // The provider check compares the resource's provider with the target's, and its message names
  // both.
  state::State other = SQLiteState(path, "postgres");
  auto refused = PIISampler(other).Sample(other.Resources[0], columns, 50);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "resource provider \"postgres\" is not the target's provider \"sqlite\"");

  // A copy with its metadata cleared has no bound target, so sampling fails with the message
  // below.
  state::State untargeted = s;
  untargeted.Metadata.clear();
  auto none = PIISampler(untargeted).Sample(s.Resources[0], columns, 50);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the state records no target database");

  // A missing file is not created: the file is opened read-only.
  state::State missing = SQLiteState(dir / "gone.db", "sqlite");
  PIISampler unreachable(missing);
  auto failed = unreachable.Sample(missing.Resources[0], columns, 50);
  ASSERT_FALSE(failed.ok());
  // rfind at position 0 tests only the prefix; the text after it is not pinned.
  EXPECT_EQ(failed.error().message().rfind("failed to connect to the target database", 0), 0u)
      << failed.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.db"));
}

// The target of `database` on the test server `server`.
plan::DatabaseTarget ServerTarget(const char* type, const testing::sqlsvc::Server& server,
                                  const std::string& database) {
  plan::DatabaseTarget target;
  target.ProviderType = type;
  target.Host = server.host;
  // The test server gives its port as text, so it is converted to the integer the target holds.
  target.Port = std::stoll(server.port);
  target.Database = database;
  return target;
}

// MySQL sampling logs in as the recorded user with the password of the
// client's environment (MYSQL_PWD).
TEST(PIISamplerTest, ReadsAMySQLTargetWithTheClientsLogin) {
  auto server = testing::sqlsvc::MySQL();
  QUODRA_REQUIRE_SQL_SERVER(server, "MySQL");
  const std::string database = testing::sqlsvc::UniqueName("quodra_scan_");
  auto admin = testing::sqlsvc::OpenMySQL(*server, server->database);
  ASSERT_TRUE(admin->Exec(base::Context::Background(), "CREATE DATABASE " + database).ok());
  {
    auto db = testing::sqlsvc::OpenMySQL(*server, database);
    for (const char* sql : {"CREATE TABLE people (email TEXT, `odd name` TEXT)",
                            "INSERT INTO people VALUES ('a@b.io', 'x'), (NULL, 'y')"}) {
      auto done = db->Exec(base::Context::Background(), sql);
      ASSERT_TRUE(done.ok()) << done.error().message();
    }
  }
  // The target records only the user; the password reaches the sampler through MYSQL_PWD alone.
  testing::ScopedEnv password("MYSQL_PWD", server->password);
  state::State s;
  plan::DatabaseTarget target = ServerTarget("mysql", *server, database);
  target.User = server->user;
  plan::BindTarget(s, target);
  auto resource = WithAttributes({{"name", "people"}});
  resource.Provider = "mysql";
  auto samples = PIISampler(s).Sample(resource, {"email", "odd name"}, 50);
  // The database is dropped before the assertions, which return early on failure, so it is removed
  // even when sampling failed.
  EXPECT_TRUE(admin->Exec(base::Context::Background(), "DROP DATABASE " + database).ok());
  ASSERT_TRUE(samples.ok()) << samples.error().message();
  // The NULL email of the second row is skipped, while both odd name values are kept.
  EXPECT_EQ((*samples)["email"], std::vector<std::string>{"a@b.io"});
  EXPECT_EQ((*samples)["odd name"], (std::vector<std::string>{"x", "y"}));
}

// SampleAll sends the reads of many PostgreSQL tables together; each
// table's answer is what reading it alone gives, a failing table (missing,
// or without the column) fails alone, and the other tables keep their
// samples, whether the reads go together or one by one.
TEST(PIISamplerTest, SampleAllAnswersEachPostgresTableAsSampleDoes) {
  auto server = testing::sqlsvc::Postgres();
  QUODRA_REQUIRE_SQL_SERVER(server, "PostgreSQL");
  testing::sqlsvc::ScratchDatabase scratch(testing::sqlsvc::ScratchDatabase::Kind::Postgres,
                                           *server);
  {
    auto db = scratch.Open();
    // The third email holds quotes, a comma and parentheses, and its code is an empty string
    // rather than NULL. Both must come back intact when reads are sent together.
    for (const char* sql :
         {"CREATE TABLE people (email text, code char(8), active boolean)",
          "INSERT INTO people VALUES ('a@b.io', 'ab', true), (NULL, NULL, NULL), "
          "('say \"hi\", (ok)', '', false)",
          "CREATE TABLE empty_one (phone text)", "CREATE TABLE other (x text)"}) {
      auto done = db->Exec(base::Context::Background(), sql);
      ASSERT_TRUE(done.ok()) << done.error().message();
    }
  }
  // The PostgreSQL login comes from PGUSER and PGPASSWORD, not from the target.
  testing::ScopedEnv user("PGUSER", server->user);
  testing::ScopedEnv password("PGPASSWORD", server->password);
  state::State s;
  plan::DatabaseTarget target = ServerTarget("postgres", *server, scratch.name());
  target.SSLMode = "disable";
  plan::BindTarget(s, target);
  // Each resource is a table in schema public under the given provider, postgres unless another is
  // named.
  auto table = [](const char* name, const char* provider = "postgres") {
    auto r = WithAttributes({{"name", name}, {"schema", "public"}});
    r.Provider = provider;
    return r;
  };
  // The six requests cover a full read, a missing table, an empty table, a table without the asked
  // column, a provider mismatch, and people again for code alone.
  const std::vector<state::ResourceState> resources = {
      table("people"), table("gone"), table("empty_one"), table("other"),
      table("people", "mysql"), table("people")};
  const std::vector<std::vector<std::string>> columns = {
      {"email", "code", "active"}, {"email"}, {"phone"}, {"email"}, {"email"}, {"code"}};
  std::vector<PIISampler::Request> requests;
  // Each Request holds a pointer into resources, so that vector must outlive the calls below.
  for (std::size_t i = 0; i < resources.size(); ++i) requests.push_back({&resources[i], columns[i]});

  // A limit of 2 cuts off people's third row, while 15000 is above its three rows; whole marks the
  // second case.
  for (std::int64_t limit : {2, 15000}) {
    SCOPED_TRACE(limit);
    // Fresh samplers for each limit: one answers every request together and one answers each
    // alone. Their results must match request by request, value by value or message by message.
    PIISampler together(s);
    auto all = together.SampleAll(requests, limit);
    ASSERT_EQ(all.size(), requests.size());
    PIISampler alone(s);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      auto one = alone.Sample(resources[i], columns[i], limit);
      ASSERT_EQ(all[i].ok(), one.ok());
      if (one.ok()) {
        EXPECT_EQ(*all[i], *one);
      } else {
        EXPECT_EQ(all[i].error().message(), one.error().message());
      }
    }
    // With a limit of 2 only the first two rows are read, and the second is all NULL, so each
    // column keeps one value. With all three rows, code keeps the empty string padded to eight
    // spaces by char(8), and booleans come back as t and f.
    ASSERT_TRUE(all[0].ok()) << all[0].error().message();
    using Texts = std::vector<std::string>;
    const bool whole = limit > 3;
    EXPECT_EQ((*all[0])["email"], (whole ? Texts{"a@b.io", "say \"hi\", (ok)"} : Texts{"a@b.io"}));
    EXPECT_EQ((*all[0])["code"], (whole ? Texts{"ab      ", "        "} : Texts{"ab      "}));
    EXPECT_EQ((*all[0])["active"], (whole ? Texts{"t", "f"} : Texts{"t"}));
    // The missing table fails when its rows are read, so the message starts with the read failure.
    EXPECT_EQ(all[1].error().message().rfind("failed to read sample rows: ", 0), 0u);
    ASSERT_TRUE(all[2].ok());
    // An empty table succeeds, but its result holds no entry at all, not even an empty one for
    // phone.
    EXPECT_TRUE(all[2]->empty());
    // The table other has no email column, so its read fails.
    EXPECT_FALSE(all[3].ok());
    EXPECT_EQ(all[4].error().message(),
              "resource provider \"mysql\" is not the target's provider \"postgres\"");
    ASSERT_TRUE(all[5].ok());
    // people, asked again for code alone, gives as many rows as the first request's code column.
    EXPECT_EQ((*all[5])["code"].size(), whole ? 2u : 1u);
  }

  // A target nobody answers: every table fails with the connection's
  // failure.
  state::State down;
  // Port 1 on the loopback address is expected to refuse the connection.
  target.Port = 1;
  target.Host = "127.0.0.1";
  plan::BindTarget(down, target);
  auto refused = PIISampler(down).SampleAll(requests, 5);
  ASSERT_EQ(refused.size(), requests.size());
  // Request 4 is left out of the check because its provider does not match the target's.
  for (std::size_t i : {0, 1, 2, 3, 5}) {
    ASSERT_FALSE(refused[i].ok());
    EXPECT_EQ(refused[i].error().message().rfind("failed to connect to the target database", 0), 0u)
        << refused[i].error().message();
  }
}

}  // namespace
}  // namespace quodra::cli::commands
