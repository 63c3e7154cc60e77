// The key manager of command authentication: its Ed25519 and SHA-256
// primitives against RFC 8032, the key state file's JSON form, key
// generation with its key file, and signing and verification with the
// signature's age limit.
#include "cli/enterprise/key_manager.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "cli/enterprise/auth_hook.h"
#include "cli/enterprise/key_crypto.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::cli::enterprise {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped, and a non-hex pair
// makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  // Each field is hex text; the message is empty in the first vector.
  std::string_view seed, publicKey, message, signature;
} const kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, SignsAndVerifiesTheRfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.seed);
    // The bytes of the private key from offset 32 on are the public key, which is what the next
    // line compares.
    auto key = Ed25519PrivateKeyFromSeed(Unhex(v.seed));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(HexEncode(std::string_view(*key).substr(32)), v.publicKey);
    // Ed25519 signing is deterministic, so exactly the vector's signature must come out.
    auto sig = Ed25519Sign(*key, Unhex(v.message));
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(HexEncode(*sig), v.signature);
    EXPECT_TRUE(Ed25519Verify(Unhex(v.publicKey), Unhex(v.message), *sig));

    // One flipped bit in the signature, one extra message byte or a 63-byte signature must each
    // fail verification.
    std::string tampered = *sig;
    tampered[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(Unhex(v.publicKey), Unhex(v.message), tampered));
    EXPECT_FALSE(Ed25519Verify(Unhex(v.publicKey), Unhex(v.message) + "x", *sig));
    EXPECT_FALSE(Ed25519Verify(Unhex(v.publicKey), Unhex(v.message), sig->substr(0, 63)));
  }
  // FIPS 180-2 example.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AuthLevel, NamesAndExactParsing) {
  EXPECT_EQ(AuthLevelName(AuthLevel::kNone), "none");
  EXPECT_EQ(AuthLevelName(AuthLevel::kRead), "read");
  EXPECT_EQ(AuthLevelName(AuthLevel::kWrite), "write");
  EXPECT_EQ(AuthLevelName(AuthLevel::kEmergency), "emergency");
  // A value outside the enum falls back to "none".
  EXPECT_EQ(AuthLevelName(static_cast<AuthLevel>(7)), "none");
  // Parsing is exact: a different case, a leading space or an empty string all give kNone, the
  // same as "none".
  const std::pair<std::string_view, AuthLevel> cases[] = {
      {"read", AuthLevel::kRead},      {"write", AuthLevel::kWrite},
      {"emergency", AuthLevel::kEmergency}, {"Emergency", AuthLevel::kNone},
      {"none", AuthLevel::kNone},      {"", AuthLevel::kNone},
      {" read", AuthLevel::kNone},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseAuthLevel(text), level) << text;
}

TEST(KeyStateJSON, FieldOrderOmittedKeysAndTimes) {
  KeyState s;
  s.PublicKeyFingerprint = "ab";
  // 120000000 ns is written as ".12": trailing zeros are dropped and a whole second has no
  // fraction at all, while 5 ns keeps all nine digits as ".000000005".
  s.KeyGeneratedAt = base::Time::FromUnix(1700000000, 120000000);
  s.LastUsed = base::Time::FromUnix(1700000001);
  s.PermissionLevel = "emergency";
  // The three strings after the success flag are left out of the JSON when empty; the second event
  // sets only the last, the error reason.
  s.AuditTrail.push_back({base::Time::FromUnix(1700000000, 5), "key_generation", "emergency", true,
                          "", "", ""});
  s.AuditTrail.push_back({base::Time::FromUnix(1700000002), "keys.rotate", "emergency", false, "",
                          "", "a<b"});
  const std::string want = R"({
  "public_key_fingerprint": "ab",
  "key_generated_at": "2023-11-14T22:13:20.12Z",
  "last_used": "2023-11-14T22:13:21Z",
  "permission_level": "emergency",
  "audit_trail": [
    {
      "timestamp": "2023-11-14T22:13:20.000000005Z",
      "operation": "key_generation",
      "auth_level": "emergency",
      "success": true
    },
    {
      "timestamp": "2023-11-14T22:13:22Z",
      "operation": "keys.rotate",
      "auth_level": "emergency",
      "success": false,
      "error_reason": "a\u003cb"
    }
  ]
})";
  EXPECT_EQ(EncodeKeyState(s), want);

  auto back = DecodeKeyState(want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Decoding then encoding gives the same text, so no field is lost or reformatted in the round
  // trip.
  EXPECT_EQ(EncodeKeyState(*back), want);

  // Unknown keys are ignored, missing keys stay empty.
  auto sparse = DecodeKeyState(R"({"permission_level":"read","extra":[1,{"x":2}]})");
  ASSERT_TRUE(sparse.ok()) << sparse.error().message();
  EXPECT_EQ(sparse->PermissionLevel, "read");
  EXPECT_TRUE(sparse->PublicKeyFingerprint.empty());
  EXPECT_TRUE(sparse->KeyGeneratedAt.IsZero());
  EXPECT_TRUE(sparse->AuditTrail.empty());
  // Malformed JSON is an error, not an empty state.
  EXPECT_FALSE(DecodeKeyState("{not json").ok());
}

TEST(GetDefaultStateDir, EnvironmentThenHomeThenWorkingDirectory) {
  // A nullopt entry unsets the variable for the case; an empty string sets it to empty.
  struct Case {
    std::optional<std::string> stateDir, home;
    std::string want;
  } cases[] = {
      {"/srv/keys/", "/home/u", "/srv/keys/"},  // returned unchanged
      {"", "/home/u", "/home/u/.quodra"},      // empty counts as unset
      {std::nullopt, "/home/u", "/home/u/.quodra"},
      {std::nullopt, std::nullopt, ".quodra"},
      {std::nullopt, "", ".quodra"},
  };
  // Worked case: with QUODRA_STATE_DIR empty and HOME "/home/u" the result is "/home/u/.quodra";
  // with neither set it is the relative ".quodra".
  for (const auto& c : cases) {
    testing::ScopedEnv dir("QUODRA_STATE_DIR", c.stateDir);
    testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(GetDefaultStateDir(), c.want);
  }
}

// A key state registered for the first RFC 8032 key, with that key in
// QUODRA_PRIVATE_KEY and a clock that stands still.
class KeyManagerTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir_ exists before stateFile_ is built from it and
  // key_ before env_ encodes it; the clock stays at 1800000000 until a test advances it.
  KeyManagerTest()
      : clock_(base::Time::FromUnix(1800000000)),
        stateFile_(dir_ / "state/quodra-keys.json"),
        key_(*Ed25519PrivateKeyFromSeed(Unhex(kVectors[0].seed))),
        env_("QUODRA_PRIVATE_KEY", base::Base64Encode(key_)) {}

  // The state's fingerprint is the SHA-256 hex of the key's public half; saving has to create the
  // missing "state" directory, since nothing else makes it.
  void Register(std::string_view level) {
    KeyState s;
    s.PublicKeyFingerprint = Sha256Hex(std::string_view(key_).substr(32));
    s.PermissionLevel = std::string(level);
    KeyManager m(nullptr, stateFile_, clock_);
    ASSERT_FALSE(m.saveKeyState(s));
  }

  // On a load failure the test is marked failed but gets an empty state, so later checks still
  // run.
  KeyState Stored() {
    auto s = KeyManager(nullptr, stateFile_, clock_).loadKeyState();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : KeyState{};
  }

  testing::TempDir dir_;
  base::ManualClock clock_;
  std::string stateFile_;
  std::string key_;
  testing::ScopedEnv env_;
};

TEST_F(KeyManagerTest, SignatureValidForExactlyFiveMinutesAndOnlyAsSigned) {
  Register("emergency");
  KeyManager m(nullptr, stateFile_, clock_);
  // Signing needs the private key to be loaded first.
  EXPECT_EQ(m.SignOperation("keys.audit").error().message(), "not authenticated");
  ASSERT_FALSE(m.LoadPrivateKey());
  auto sig = m.SignOperation("keys.audit");
  ASSERT_TRUE(sig.ok());
  // The nonce is 32 lowercase hex characters, and 88 Base64 characters hold the 64-byte signature
  // as 22 groups of 4.
  EXPECT_THAT(sig->Nonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(sig->Signature.size(), 88u);
  EXPECT_EQ(sig->PublicKey, base::Base64Encode(Unhex(kVectors[0].publicKey)));
  // The signature covers "operation|seconds|nonce".
  EXPECT_TRUE(Ed25519Verify(Unhex(kVectors[0].publicKey),
                            "keys.audit|1800000000|" + sig->Nonce,
                            *base::Base64Decode(sig->Signature)));

  // At exactly 300 seconds the signature still passes.
  clock_.Advance(std::chrono::seconds(300));
  EXPECT_TRUE(m.VerifySignature(*sig));
  // Each change alters one field of a copy, and every one must be refused; the nonce change swaps
  // its first character for another hex digit, so only its value differs.
  for (auto change : std::initializer_list<void (*)(AuthOperationSignature&)>{
           [](AuthOperationSignature& s) { s.Operation = "keys.rotate"; },
           [](AuthOperationSignature& s) { s.Nonce[0] = s.Nonce[0] == 'a' ? 'b' : 'a'; },
           [](AuthOperationSignature& s) { s.Timestamp.unixSeconds += 1; },
           [](AuthOperationSignature& s) { s.Signature = "!!"; },
           // Another key's public half does not carry the registered fingerprint.
           [](AuthOperationSignature& s) {
             s.PublicKey = base::Base64Encode(Unhex(kVectors[1].publicKey));
           },
       }) {
    AuthOperationSignature changed = *sig;
    change(changed);
    EXPECT_FALSE(m.VerifySignature(changed));
  }
  // One nanosecond past five minutes fails, so the limit takes in 300 s and nothing beyond.
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(m.VerifySignature(*sig));
}

TEST_F(KeyManagerTest, LevelNoneNeedsNeitherKeyNorFile) {
  KeyManager m(nullptr, stateFile_, clock_);
  {
    testing::ScopedEnv unset("QUODRA_PRIVATE_KEY", std::nullopt);
    // A kNone check passes with no key in the environment.
    EXPECT_FALSE(m.RequireAuth("keys.audit", AuthLevel::kNone));
    EXPECT_FALSE(fs::exists(dir_ / "state"));
  }
  // A valid key without a key state file: nothing is created either.
  EXPECT_EQ(m.RequireAuth("keys.audit", AuthLevel::kRead).message(),
            "authentication required for 'keys.audit': failed to load key state: key state file "
            "not found - run 'quodra keys init' to generate keys");
  // The failed read-level check also leaves the directory uncreated.
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(KeyManagerTest, RecordedEventsKeepTheNewestHundred) {
  Register("read");
  KeyState s = Stored();
  // Register's trail is empty, so these events old0 to old99 fill it to the cap of 100.
  for (int i = 0; i < 100; ++i) {
    s.AuditTrail.push_back({base::Time::FromUnix(i), "old" + std::to_string(i), "read", true, "", "", ""});
  }
  KeyManager m(nullptr, stateFile_, clock_);
  ASSERT_FALSE(m.saveKeyState(s));
  // A successful check: the key load's event, then the operation's.
  ASSERT_FALSE(m.RequireAuth("keys.audit", AuthLevel::kRead));
  KeyState after = Stored();
  ASSERT_EQ(after.AuditTrail.size(), 100u);
  // The two new events make 102, and trimming to the newest 100 drops old0 and old1, so old2
  // leads.
  EXPECT_EQ(after.AuditTrail.front().Operation, "old2");
  EXPECT_EQ(after.AuditTrail[98].Operation, "authentication_success");
  EXPECT_EQ(after.AuditTrail[99].Operation, "keys.audit");
  // LastUsed takes the clock's time on success.
  EXPECT_EQ(after.LastUsed, clock_.NowUTC());

  // A refused check is recorded with its reason.
  ASSERT_EQ(m.RequireAuth("keys.rotate", AuthLevel::kEmergency).message(),
            "insufficient permissions for 'keys.rotate': requires emergency, have read");
  after = Stored();
  // The refused check adds its event and the trail is again cut back to 100.
  ASSERT_EQ(after.AuditTrail.size(), 100u);
  const KeyAuditEvent& last = after.AuditTrail.back();
  EXPECT_EQ(last.Operation, "keys.rotate");
  EXPECT_EQ(last.AuthLevel, "emergency");
  EXPECT_FALSE(last.Success);
  EXPECT_EQ(last.ErrorReason,
            "insufficient permissions for 'keys.rotate': requires emergency, have read");
}

TEST_F(KeyManagerTest, GenerationWritesKeyFileAndStateWithPrivateModes) {
  KeyManager m(nullptr, stateFile_, clock_);
  std::ostringstream out;
  auto keys = m.GenerateKeyPair(out);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  const std::string fp = keys->state.PublicKeyFingerprint;
  // The key file sits beside the state file and is named with the first 16 characters of the
  // fingerprint.
  EXPECT_EQ(keys->keyFile, (dir_ / "state/quodra-private-key-") + fp.substr(0, 16));
  for (const std::string& path : {stateFile_, keys->keyFile}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Both files are readable and writable by their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  auto keyText = base::ReadFile(keys->keyFile);
  ASSERT_TRUE(keyText.ok());
  // The file holds the Base64 private key, 88 characters once trimmed.
  const std::string key = std::string(base::TrimSpace(*keyText));
  EXPECT_EQ(key.size(), 88u);
  // The printed text names the key file through a cat command but never contains the key itself.
  EXPECT_THAT(out.str(), Not(HasSubstr(key)));
  EXPECT_THAT(out.str(), HasSubstr("export QUODRA_PRIVATE_KEY=\"$(cat " + keys->keyFile + ")\"\n"));
  EXPECT_THAT(out.str(), HasSubstr("Public Key Fingerprint: " + fp + "\n"));

  KeyState s = Stored();
  EXPECT_EQ(s.PermissionLevel, "emergency");
  ASSERT_EQ(s.AuditTrail.size(), 1u);
  EXPECT_EQ(s.AuditTrail[0].Operation, "key_generation");
  // Generation registers the key at emergency level, with one key_generation event and the clock's
  // time as generation time.
  EXPECT_EQ(s.KeyGeneratedAt, clock_.NowUTC());

  // The written key is the registered one.
  testing::ScopedEnv env("QUODRA_PRIVATE_KEY", key);
  // An empty error means the key read back from the file matches the stored fingerprint.
  EXPECT_FALSE(KeyManager(nullptr, stateFile_, clock_).CheckEnvironmentKey(s));
}

TEST_F(KeyManagerTest, FailedGenerationLeavesNoKeyFile) {
  // A directory where the key state file goes: the save fails.
  fs::create_directories(stateFile_);
  KeyManager m(nullptr, stateFile_, clock_);
  std::ostringstream out;
  const std::string keyFile = dir_ / "my.key";
  // The failed save leaves no key file behind and prints nothing.
  auto keys = m.GenerateKeyPair(out, {keyFile, true});
  ASSERT_FALSE(keys.ok());
  EXPECT_THAT(keys.error().message(), HasSubstr("failed to save key state: failed to write key state file"));
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_EQ(out.str(), "");

  // An existing key file is never overwritten.
  fs::remove(stateFile_);
  const std::string taken = dir_.Write("taken.key", "keep");
  // The refused key file also means no state file is written.
  keys = m.GenerateKeyPair(out, {taken, false});
  ASSERT_FALSE(keys.ok());
  EXPECT_THAT(keys.error().message(), HasSubstr("failed to write key file: open " + taken));
  // The existing content "keep" survives.
  EXPECT_EQ(*base::ReadFile(taken), "keep");
  EXPECT_FALSE(fs::exists(stateFile_));
}

TEST(RequireAuthForCommand, HelpLineAndChainedPreRun) {
  testing::TempDir dir;
  // DefaultKeyStateFile resolves under this directory, and with the private key unset any non-none
  // check fails.
  testing::ScopedEnv env("QUODRA_STATE_DIR", dir.path().string());
  testing::ScopedEnv key("QUODRA_PRIVATE_KEY", std::nullopt);
  platform::cli::Command root("quodra");
  auto* cmd = root.AddCommand(std::make_unique<platform::cli::Command>("guarded"));
  bool flag = false;
  // The rule below reads this bound flag when the hook runs, after parsing, so the level follows
  // the flags given.
  cmd->Flags().BoolVar(&flag, "fix", "", false, "");
  int earlier = 0, ran = 0;
  cmd->PreRun = [&](platform::cli::Command&, const std::vector<std::string>&) {
    ++earlier;
    return base::Error();
  };
  cmd->Run = [&](platform::cli::Command&, const std::vector<std::string>&) {
    ++ran;
    return base::Error();
  };
  // The help text is built from the rule's result at registration, when the flag is still false,
  // so it says none.
  RequireAuthForCommand(
      *cmd, "op", [&](const platform::cli::Command&) { return flag ? AuthLevel::kWrite : AuthLevel::kNone; },
      std::make_shared<KeyManager>(nullptr, DefaultKeyStateFile()));
  // With Long empty, the notice becomes the whole text, without the blank-line separator seen
  // below.
  EXPECT_EQ(cmd->Long,
            "🔐 Security: This command requires none-level authentication.\n"
            "Set QUODRA_PRIVATE_KEY environment variable with your Ed25519 private key.");
  std::ostringstream sink;
  // Output goes to a sink so the runs print nothing.
  root.SetOut(sink);
  root.SetErr(sink);
  // The rule gives none at default flags: the check passes, the earlier hook
  // and the command run.
  EXPECT_FALSE(root.Execute({"guarded"}));
  EXPECT_EQ(earlier, 1);
  EXPECT_EQ(ran, 1);
  // With --fix the rule asks for write: the check fails, nothing else runs.
  EXPECT_THAT(root.Execute({"guarded", "--fix"}).message(),
              HasSubstr("authentication required for 'op': QUODRA_PRIVATE_KEY environment variable not set"));
  // Counts unchanged: a failed check stops before the earlier PreRun and Run.
  EXPECT_EQ(earlier, 1);
  EXPECT_EQ(ran, 1);

  platform::cli::Command other("other");
  other.Long = "Does things.";
  // A fixed level with a null manager still amends Long, after a blank line.
  RequireAuthForCommand(other, "op", AuthLevel::kRead, nullptr);
  EXPECT_EQ(other.Long,
            "Does things.\n\n🔐 Security: This command requires read-level authentication.\n"
            "Set QUODRA_PRIVATE_KEY environment variable with your Ed25519 private key.");
  platform::cli::Command open("open");
  // For kNone with a fixed level neither Long nor PreRun is touched.
  RequireAuthForCommand(open, "op", AuthLevel::kNone, nullptr);
  EXPECT_TRUE(open.Long.empty());
  EXPECT_FALSE(open.PreRun);
}

}  // namespace
}  // namespace quodra::cli::enterprise
