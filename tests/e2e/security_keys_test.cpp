// `security keys` through the real binary, in a temporary key-state
// directory and home: key generation with its key file, re-initialisation,
// the authentication check of the guarded commands and what it records, the
// audit report, and guarded commands of two processes at once.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr char kSecurityLine[] =
    "🔐 Security: This command requires {}-level authentication.\n"
    "Set QUODRA_PRIVATE_KEY environment variable with your Ed25519 private key.";

// Copies the template and replaces its single two-character "{}" with the level, so "read" gives
// "🔐 Security: This command requires read-level authentication." followed by the line about the
// variable.
std::string SecurityLine(const std::string& level) {
  std::string line = kSecurityLine;
  return line.replace(line.find("{}"), 2, level);
}

// Each test gets a fresh TempDir root holding home/ and keys/, and every helper here reads or
// writes the state file keys/quodra-keys.json under that root.
class SecurityKeysTest : public ::testing::Test {
 public:
  // Only home/ is made up front. The keys directory is left for init to create, so the 0700 mode
  // the tests check comes from the binary.
  SecurityKeysTest() { fs::create_directories(root_.path() / "home"); }

  std::string StateDir() const { return root_ / "keys"; }
  std::string StateFile() const { return root_ / "keys/quodra-keys.json"; }

  // Runs quodra with the key-state directory and home of the test;
  // `key` set: QUODRA_PRIVATE_KEY holds it, else it is unset.
  testing::RunResult Quodra(const std::vector<std::string>& args,
                            const std::optional<std::string>& key = std::nullopt,
                            const std::string& input = "") const {
    // Runs from the temporary root with HOME and QUODRA_STATE_DIR pointing into it, so no run can
    // touch a real home or key state.
    testing::RunOptions o;
    o.cwd = root_.path().string();
    o.env = {{"HOME", root_ / "home"}, {"QUODRA_STATE_DIR", StateDir()}};
    if (key) {
      o.env["QUODRA_PRIVATE_KEY"] = *key;
    } else {
      // Without a key, the variable is removed rather than left inherited, so a value in the test
      // runner's own environment cannot turn a "no variable" case into an authenticated one.
      o.unsetEnv = {"QUODRA_PRIVATE_KEY"};
    }
    // Fed to the child's standard input. rotate reads its yes/no answer from here, and an empty
    // string means end of input.
    o.stdinText = input;
    return testing::RunQuodra(args, o);
  }

  // Runs `keys init` and returns the private key from its key file.
  std::string Init(const std::vector<std::string>& extra = {}) {
    // Extra flags go after "init", e.g. {"--force"} gives "security keys init --force". EXPECT
    // rather than ASSERT lets a failed init fall through and return "".
    std::vector<std::string> args = {"security", "keys", "init"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return KeyFromFile(KeyFilePath(r.out));
  }

  // Matches the "Private key file (mode 0600): <path>" line in the output with records stripped.
  // It returns "" when the line is absent, which makes KeyFromFile fail its read and return "" as
  // well.
  static std::string KeyFilePath(const std::string& out) {
    std::smatch m;
    const std::string plain = testing::WithoutRecords(out);
    if (!std::regex_search(plain, m, std::regex("Private key file \\(mode 0600\\): (.*)\n"))) return "";
    return m[1];
  }

  static std::string KeyFromFile(const std::string& path) {
    auto text = base::ReadFile(path);
    if (!text.ok()) return "";
    std::string key = *text;
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
  }

  // Gives a null json when the file cannot be read, which callers test with is_null. Parsing has
  // exceptions off, so invalid text yields a discarded value instead of throwing.
  json State() const {
    auto text = base::ReadFile(StateFile());
    if (!text.ok()) return json();
    return json::parse(*text, nullptr, false);
  }

  // Read-modify-write of the state file, kept at mode 0600. The write's result must be false for
  // success, and an ASSERT failure here returns only from EditState, not from the test.
  void EditState(const std::function<void(json&)>& edit) const {
    json s = State();
    edit(s);
    ASSERT_FALSE(base::WriteFileAtomic(StateFile(), s.dump(2), 0600));
  }

  // Operation names in stored order, oldest first, taken straight from audit_trail.
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    const json state = State();
    for (const auto& e : state["audit_trail"]) ops.push_back(e["operation"]);
    return ops;
  }

  testing::TempDir root_;
};

// Masks to the permission bits so 0700 compares without the file-type bits. A failed stat gives 0,
// which never equals an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(SecurityKeysTest, InitKeepsThePrivateKeyOutOfTheOutput) {
  auto r = Quodra({"security", "keys", "init"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string keyFile = KeyFilePath(r.out);
  const std::string key = KeyFromFile(keyFile);
  // A 64-byte key encodes to 88 base64 characters: ceil(64/3) = 22 groups of 4.
  ASSERT_EQ(key.size(), 88u) << r.out;
  EXPECT_EQ(ModeOf(StateDir()), 0700u);
  EXPECT_EQ(ModeOf(StateFile()), 0600u);
  EXPECT_EQ(ModeOf(keyFile), 0600u);
  const json state = State();
  // The key file name ends with the first 16 characters of the stored public key fingerprint.
  EXPECT_EQ(keyFile, StateDir() + "/quodra-private-key-" +
                         state["public_key_fingerprint"].get<std::string>().substr(0, 16));
  // Neither stream contains the key, so the export line shown must get it from the key file rather
  // than spell it out.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(key)));
  EXPECT_THAT(r.out, HasSubstr("   State file: " + StateFile() + "\n"));

  // The printed export line loads the key from the key file.
  std::smatch m;
  const std::string out = testing::WithoutRecords(r.out);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("export QUODRA_PRIVATE_KEY=.*\n")));
  // The match keeps its trailing newline, so printf runs as a second shell command after the
  // export and prints exactly the variable's value.
  auto sh = testing::Run("/bin/sh", {"-c", m.str() + "printf %s \"$QUODRA_PRIVATE_KEY\""});
  EXPECT_EQ(sh.out, key);

  // --show-private-key prints the key itself, and the key file holds it too.
  auto shown = Quodra({"security", "keys", "init", "--force", "--show-private-key"}, key);
  ASSERT_EQ(shown.exitCode, 0) << shown.out << shown.err;
  const std::string newKey = KeyFromFile(KeyFilePath(shown.out));
  ASSERT_EQ(newKey.size(), 88u);
  EXPECT_THAT(shown.out, HasSubstr("\nexport QUODRA_PRIVATE_KEY=\"" + newKey + "\"\n"));
  // The new key authenticating an audit shows the state now holds the new key's public half.
  EXPECT_EQ(Quodra({"security", "keys", "audit"}, newKey).exitCode, 0);
}

TEST_F(SecurityKeysTest, ReinitNeedsForceAndWarnsWithoutTheCurrentKey) {
  constexpr char kExists[] = "authentication keys already exist - use --force to regenerate";
  constexpr char kWarning[] = "⚠️  Replacing the existing authentication keys without the current key: ";
  // The right size for a key (64 bytes) but not the one init generated, so the fingerprint check
  // fails on it.
  const std::string otherKey = base::Base64Encode(std::string(64, '\x07'));
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    enum { kNone, kCurrent, kOther } key;
    bool corrupt = false;
    std::string error;    // empty: succeeds and replaces the keys
    std::string warning;  // the reason after kWarning; empty: no warning
  } cases[] = {
      {"no force", {}, Case::kNone, false, kExists, ""},
      {"no force, current key", {}, Case::kCurrent, false, kExists, ""},
      {"corrupt state", {}, Case::kCurrent, true, kExists, ""},
      {"force, current key", {"--force"}, Case::kCurrent, false, "", ""},
      {"force, no key", {"--force"}, Case::kNone, false, "",
       "QUODRA_PRIVATE_KEY environment variable not set - required for secure operations"},
      {"force, another key", {"--force"}, Case::kOther, false, "",
       "private key does not match stored public key fingerprint - potential security breach"},
      {"force, corrupt state", {"--force"}, Case::kCurrent, true, "",
       "failed to load key state: failed to parse key state"},
  };
  // Every case starts from nothing and a fresh init, so no case sees the key state or trail left
  // by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(StateDir());
    const std::string key = Init();
    // Invalid JSON in the state still blocks init without --force. With --force it only adds the
    // parse failure as the warning's reason.
    if (c.corrupt) {
      ASSERT_FALSE(base::WriteFileAtomic(StateFile(), "{not json", 0600));
    }
    // Refused runs must leave the state file byte for byte as it was.
    const std::string before = *base::ReadFile(StateFile());

    std::vector<std::string> args = {"security", "keys", "init"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::optional<std::string> env;
    if (c.key == Case::kCurrent) env = key;
    if (c.key == Case::kOther) env = otherKey;
    auto r = Quodra(args, env);
    if (!c.error.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(testing::ApplicationError(r.out), c.error);
      EXPECT_EQ(*base::ReadFile(StateFile()), before);
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // A forced re-init starts a new trail holding only key_generation. Neither the old events nor
    // an event for the failed key check carry over.
    EXPECT_NE(*base::ReadFile(StateFile()), before);
    EXPECT_EQ(Operations(), std::vector<std::string>{"key_generation"});
    if (c.warning.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("Replacing")));
    } else {
      EXPECT_THAT(r.err, HasSubstr(kWarning + c.warning));
    }
  }

  // A key file that exists is refused before anything changes.
  const std::string taken = root_.Write("taken.key", "mine");
  const std::string before = *base::ReadFile(StateFile());
  // Entries in the state directory are counted before the run, so a key file written before the
  // refusal would show up as an extra entry.
  const auto keyFiles = std::distance(fs::directory_iterator(StateDir()), fs::directory_iterator());
  auto r = Quodra({"security", "keys", "init", "--force", "--key-file", taken});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out), "key file " + taken + " already exists");
  EXPECT_EQ(*base::ReadFile(taken), "mine");
  EXPECT_EQ(*base::ReadFile(StateFile()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(StateDir()), fs::directory_iterator()), keyFiles);
}

TEST_F(SecurityKeysTest, AuthenticationCheckFailuresAndWhatTheyRecord) {
  const std::string other = base::Base64Encode(std::string(64, '\x01'));
  struct Case {
    std::string name;
    std::vector<std::string> command;
    // Sets up the key state (fresh from init) and returns the variable's value.
    std::function<std::optional<std::string>(SecurityKeysTest&, const std::string& key)> setup;
    std::string error;
    // The events the check appends: operation, level, success.
    std::vector<std::tuple<std::string, std::string, bool>> added;
  } cases[] = {
      {"no variable", {"audit"}, [](auto&, auto&) { return std::nullopt; },
       "authentication required for 'keys.audit': QUODRA_PRIVATE_KEY environment variable not "
       "set - required for secure operations",
       {{"authentication_failure", "none", false}}},
      {"no key state file", {"audit"},
       [](SecurityKeysTest& t, const std::string& key) {
         // With the state file gone, nothing can be recorded, and the loop below checks that the
         // file is not recreated.
         fs::remove(t.StateFile());
         return std::optional<std::string>(key);
       },
       "authentication required for 'keys.audit': failed to load key state: key state file not "
       "found - run 'quodra keys init' to generate keys",
       {}},
      {"seed alone", {"audit"},
       [](auto&, const std::string& key) {
         // Keeps only the first 32 of the 64 decoded bytes, which gives the "got 32" size error.
         return std::optional<std::string>(
             base::Base64Encode(base::Base64Decode(key)->substr(0, 32)));
       },
       "authentication required for 'keys.audit': invalid private key size: expected 64 bytes, "
       "got 32",
       {{"authentication_failure", "none", false}}},
      {"not base64", {"audit"}, [](auto&, auto&) { return std::optional<std::string>("abc$"); },
       "authentication required for 'keys.audit': invalid QUODRA_PRIVATE_KEY format (must be "
       "base64): illegal base64 data at input byte 3",
       {{"authentication_failure", "none", false}}},
      {"another key", {"audit"},
       [other](auto&, auto&) { return std::optional<std::string>(other); },
       "authentication required for 'keys.audit': private key does not match stored public key "
       "fingerprint - potential security breach",
       {{"authentication_failure", "none", false}}},
      {"write against rotate", {"rotate", "--reason", "r", "--force"},
       [](SecurityKeysTest& t, const std::string& key) {
         // Authentication itself succeeds at write level. The failed permission check is then
         // recorded under the level rotate requires, emergency.
         t.EditState([](json& s) { s["permission_level"] = "write"; });
         return std::optional<std::string>(key);
       },
       "insufficient permissions for 'keys.rotate': requires emergency, have write",
       {{"authentication_success", "write", true}, {"keys.rotate", "emergency", false}}},
      {"Emergency is no level", {"audit"},
       [](SecurityKeysTest& t, const std::string& key) {
         // The capitalised name is not taken as emergency. Authentication still succeeds and
         // records it verbatim, but even read is refused.
         t.EditState([](json& s) { s["permission_level"] = "Emergency"; });
         return std::optional<std::string>(key);
       },
       "insufficient permissions for 'keys.audit': requires read, have Emergency",
       {{"authentication_success", "Emergency", true}, {"keys.audit", "read", false}}},
      {"swapped seed", {"audit"},
       [other](auto&, const std::string& key) {
         // Another seed before the registered public half: loads, cannot sign.
         return std::optional<std::string>(base::Base64Encode(
             base::Base64Decode(other)->substr(0, 32) + base::Base64Decode(key)->substr(32)));
       },
       "operation signature verification failed",
       {{"authentication_success", "emergency", true}, {"keys.audit", "read", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(StateDir());
    const std::string key = Init();
    const auto env = c.setup(*this, key);
    // Null when the setup removed the state file.
    const json before = State();
    std::vector<std::string> args = {"security", "keys"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = Quodra(args, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(testing::ApplicationError(r.out), c.error);
    if (before.is_null()) {
      EXPECT_FALSE(fs::exists(StateFile()));
      continue;
    }
    const json after = State();
    const auto& trail = after["audit_trail"];
    // The check must append exactly the listed events. For example, a trail of 1 from init plus 2
    // added events gives 3.
    ASSERT_EQ(trail.size(), before["audit_trail"].size() + c.added.size());
    for (std::size_t i = 0; i < c.added.size(); ++i) {
      // Appended events start at the old length, index 1 after a fresh init.
      const auto& e = trail[before["audit_trail"].size() + i];
      const auto& [op, level, success] = c.added[i];
      EXPECT_EQ(e["operation"], op);
      EXPECT_EQ(e["auth_level"], level);
      EXPECT_EQ(e["success"], success);
      // error_reason is present exactly on failed events.
      EXPECT_EQ(e.contains("error_reason"), !success);
    }
    // When the last event is a failure, the printed error must end with that event's stored
    // reason. The stored reason must never contain the key.
    if (!c.added.empty() && !std::get<2>(c.added.back())) {
      // The failure's own message, not the wrapping of the command.
      EXPECT_THAT(c.error, EndsWith(trail.back()["error_reason"].get<std::string>()));
      EXPECT_THAT(trail.back()["error_reason"].get<std::string>(), Not(HasSubstr(key)));
    }
  }
}

TEST_F(SecurityKeysTest, TrailKeepsTheNewestHundredEvents) {
  const std::string key = Init();
  EditState([](json& s) {
    // 99 entries on top of init's key_generation fill the trail to exactly 100.
    for (int i = 0; i < 99; ++i) {
      s["audit_trail"].push_back({{"timestamp", "2026-01-01T00:00:00Z"},
                                  {"operation", "old" + std::to_string(i)},
                                  {"auth_level", "read"},
                                  {"success", true}});
    }
  });
  ASSERT_EQ(State()["audit_trail"].size(), 100u);
  // A guarded run appends authentication_success and keys.derive-status, making 102 events.
  // Keeping the newest 100 drops the two oldest.
  auto r = Quodra({"security", "keys", "derive-status"}, key);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto ops = Operations();
  ASSERT_EQ(ops.size(), 100u);
  EXPECT_EQ(ops[0], "old1");  // key_generation and old0 are gone
  EXPECT_EQ(ops[98], "authentication_success");
  EXPECT_EQ(ops[99], "keys.derive-status");
}

TEST_F(SecurityKeysTest, AuditReportsTheRecordedTrail) {
  const std::string key = Init();
  // Without a key, this run records authentication_failure before failing.
  EXPECT_EQ(Quodra({"security", "keys", "audit"}).exitCode, 1);  // a recorded failure
  ASSERT_EQ(Quodra({"security", "keys", "audit"}, key).exitCode, 0);

  // The report includes this run's own two events, so the total is 6.
  auto r = Quodra({"security", "keys", "audit", "-o", "json"}, key);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  json report = json::parse(testing::WithoutRecords(r.out));
  std::vector<std::string> ops;
  for (const auto& e : report["events"]) ops.push_back(e["operation"]);
  EXPECT_EQ(ops, (std::vector<std::string>{"key_generation", "authentication_failure",
                                           "authentication_success", "keys.audit",
                                           "authentication_success", "keys.audit"}));
  // The keys.audit events carry the required level read, as the failure cases show, so they are
  // not among the three emergency_ops. The single failure is the unauthenticated run.
  EXPECT_EQ(report["summary"],
            json::parse(R"({"total_events":6,"successful_ops":5,"failed_ops":1,"emergency_ops":3,
                            "key_rotations":0,"authentication_fails":1})"));
  const json& metrics = report["security_metrics"];
  // Six events spread over 30 days gives 0.2 per day. One failure in six events gives a failure
  // rate of 1/6.
  EXPECT_DOUBLE_EQ(metrics["average_ops_per_day"].get<double>(), 6.0 / 30);
  EXPECT_DOUBLE_EQ(metrics["failure_rate"].get<double>(), 1.0 / 6);
  // Only the first 19 characters of key_generated_at are kept, which drops anything after the
  // seconds, and a "Z" is appended.
  EXPECT_EQ(metrics["last_rotation"], State()["key_generated_at"].get<std::string>().substr(0, 19) + "Z");
  EXPECT_EQ(metrics["days_since_last_rotation"], 0);
  EXPECT_TRUE(metrics["security_score"].is_null());

  r = Quodra({"security", "keys", "audit", "-o", "json", "--operation", "keys.audit"}, key);
  report = json::parse(testing::WithoutRecords(r.out));
  EXPECT_EQ(report["events"].size(), 3u);  // two earlier runs and this one
  for (const auto& e : report["events"]) EXPECT_EQ(e["operation"], "keys.audit");

  // The stored reason is the bare message, without the "authentication required for 'keys.audit':"
  // wrapping the command printed.
  r = Quodra({"security", "keys", "audit", "-o", "json", "--show-failures"}, key);
  report = json::parse(testing::WithoutRecords(r.out));
  ASSERT_EQ(report["events"].size(), 1u);
  EXPECT_EQ(report["events"][0]["operation"], "authentication_failure");
  EXPECT_EQ(report["events"][0]["error_reason"],
            "QUODRA_PRIVATE_KEY environment variable not set - required for secure operations");

  r = Quodra({"security", "keys", "audit", "--days", "0"}, key);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out),
            "invalid --days 0: the audit period must be at least 1 day");

  // Even with "-o yaml", an empty result prints the text summary. With zero events the success
  // rate shows 100.0%.
  r = Quodra({"security", "keys", "audit", "-o", "yaml", "--operation", "nothing"}, key);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(testing::WithoutRecords(r.out),
            "Key Management Audit Trail\nTotal Events: 0\nSuccess Rate: 100.0%\n"
            "Security Score: not computed\nDays Since Last Rotation: 0\n\n");
  // The table shows timestamps to the minute. The error column is cut to 27 characters followed by
  // "...".
  r = Quodra({"security", "keys", "audit", "--show-failures"}, key);
  EXPECT_THAT(testing::WithoutRecords(r.out),
              ::testing::MatchesRegex(
                  "(.|\n)*TIMESTAMP  +OPERATION  +LEVEL  SUCCESS  ERROR\n"
                  "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  authentication_failure  none   "
                  "FAIL     QUODRA_PRIVATE_KEY environm...\n"));
}

TEST_F(SecurityKeysTest, ReportCommandsAndTheirLevels) {
  const std::string key = Init();
  const std::pair<std::string, std::string> levels[] = {
      {"database-sources", "read"}, {"derive-status", "read"}, {"rotate", "emergency"},
      {"audit", "read"}};
  for (const auto& [command, level] : levels) {
    // The help of each guarded command starts with the security line for its level, then a blank
    // line, then Usage.
    auto r = Quodra({"security", "keys", command, "--help"});
    EXPECT_THAT(testing::WithoutRecords(r.out), HasSubstr(SecurityLine(level) + "\n\nUsage:"))
        << command;
  }
  EXPECT_THAT(testing::WithoutRecords(Quodra({"security", "keys", "init", "--help"}).out),
              Not(HasSubstr("Security: This command")));

  // With no sources, yaml output falls back to the plain message while json output prints an empty
  // array.
  auto r = Quodra({"security", "keys", "database-sources", "-o", "yaml"}, key);
  EXPECT_EQ(testing::WithoutRecords(r.out), "No database encryption sources found\n");
  r = Quodra({"security", "keys", "database-sources", "-o", "json", "--show-secrets"}, key);
  EXPECT_EQ(testing::WithoutRecords(r.out), "[]\n");
  r = Quodra({"security", "keys", "derive-status", "--detailed"}, key);
  EXPECT_EQ(testing::WithoutRecords(r.out), "No key derivation status found\n");
  r = Quodra({"security", "keys", "derive-status", "-o", "json"}, key);
  EXPECT_EQ(testing::WithoutRecords(r.out), "[]\n");

  // --show-secrets asks for emergency.
  EditState([](json& s) { s["permission_level"] = "read"; });
  EXPECT_EQ(Quodra({"security", "keys", "database-sources"}, key).exitCode, 0);
  r = Quodra({"security", "keys", "database-sources", "--show-secrets"}, key);
  EXPECT_EQ(testing::ApplicationError(r.out),
            "insufficient permissions for 'keys.database-sources': requires emergency, have read");
}

TEST_F(SecurityKeysTest, RotateAsksAndThenRefusesToPretend) {
  const std::string key = Init();
  constexpr char kFailed[] =
      "key rotation failed: no database-native encryption keys are managed by quodra";
  // The missing --reason is rejected even with --force.
  auto r = Quodra({"security", "keys", "rotate", "--force"}, key);
  EXPECT_EQ(testing::ApplicationError(r.out), "--reason is required for key rotation operations");

  struct Case {
    std::string input;
    bool proceeds;
  } cases[] = {{"", false}, {"no\n", false}, {"YES\n", true}, {"yes please\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    r = Quodra({"security", "keys", "rotate", "--asset", "a", "--reason", "why", "--dry-run"}, key,
               c.input);
    const std::string out = testing::WithoutRecords(r.out);
    EXPECT_THAT(out, HasSubstr("⚠️  KEY ROTATION WARNING\nThis operation will rotate encryption "
                               "keys for:\n  Asset: a\n  All providers\n  Reason: why\n\n"
                               "Are you sure you want to continue? (yes/no): "));
    if (c.proceeds) {
      // Answering yes, even with --dry-run, ends in the rotation failure with exit code 1.
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(testing::ApplicationError(r.out), kFailed);
    } else {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_THAT(out, EndsWith("Key rotation cancelled.\n"));
    }
  }
  // --force skips the prompt, so nothing at all is printed apart from the error.
  r = Quodra({"security", "keys", "rotate", "--force", "--dry-run", "--reason", "why"}, key);
  EXPECT_EQ(testing::ApplicationError(r.out), kFailed);
  EXPECT_EQ(testing::WithoutRecords(r.out), "");
}

TEST_F(SecurityKeysTest, TwoProcessesAtOnceLoseNoEvents) {
  const std::string key = Init();
  constexpr int kRuns = 20;
  std::atomic<int> running{2};
  std::atomic<int> failedRuns{0};
  // Each worker runs 20 guarded commands one after another, then lowers the count of running
  // workers.
  auto worker = [&] {
    for (int i = 0; i < kRuns; ++i) {
      if (Quodra({"security", "keys", "derive-status"}, key).exitCode != 0) ++failedRuns;
    }
    --running;
  };
  std::thread a(worker), b(worker);
  int reads = 0, unparsable = 0;
  // The state file is polled in a loop while the workers run. Every read must parse, so a reader
  // may never see a half-written file.
  while (running > 0) {
    auto text = base::ReadFile(StateFile());
    ++reads;
    if (!text.ok() || json::parse(*text, nullptr, false).is_discarded()) ++unparsable;
  }
  a.join();
  b.join();
  EXPECT_EQ(failedRuns, 0);
  // Guarantees the polling loop actually looked at the file at least once.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(unparsable, 0);
  // key_generation, then two events per run.
  EXPECT_EQ(State()["audit_trail"].size(), 1u + 2 * 2 * kRuns);
}

}  // namespace
}  // namespace quodra
