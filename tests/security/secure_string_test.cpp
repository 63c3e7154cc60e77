/*
 * Tests SecureString: its own read limit on top of the region's, the stored form (a 36-byte header
 * whose first four bytes give the length and whose next 32 are a pad, then the value XORed with
 * that pad), Set, the redacted text and JSON forms, expiry by call or by timer, the policy a clone
 * shares, and the audit lines printed on stdout. Most tests use a policy with auditing off so
 * reads print nothing.
 */
#include "security/types/secure_string.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace quodra::security::types {
namespace {

// maxReads is stored as given; with 0 the string sets no limit of its own, as the ReadLimits case
// shows.
std::shared_ptr<AccessPolicy> QuietPolicy(std::int64_t maxReads = 1000) {
  auto p = DefaultAccessPolicy();
  p->RequireAudit = false;
  p->MaxAccessCount = maxReads;
  return p;
}

// On failure records a test failure and returns null, so the caller's next dereference stops the
// test.
std::unique_ptr<SecureString> Make(std::string_view value, std::shared_ptr<AccessPolicy> p) {
  auto s = NewSecureString(value, std::move(p));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(SecureStringTest, ReadLimits) {
  struct Case {
    std::int64_t maxReads;
    int okReads;
    std::string failure;
  } cases[] = {
      {1000, 1000, "secure string access limit exceeded"},
      {50, 50, "secure string access limit exceeded"},
      // No limit of its own: the region's 1000 reads stop it.
      {0, 1000, "failed to access secure memory region: memory region access limit exceeded"},
  };
  for (const auto& c : cases) {
    auto s = Make("pw", QuietPolicy(c.maxReads));
    for (int i = 1; i <= c.okReads; ++i) {
      auto v = s->Get();
      ASSERT_TRUE(v.ok()) << "read " << i << ": " << v.error().message();
      ASSERT_EQ(*v, "pw");
    }
    auto refused = s->Get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.failure) << c.maxReads;
    // Only when the string's own limit stopped it does it expire; a refusal from the region does
    // not expire it.
    if (c.maxReads > 0) {
      EXPECT_TRUE(s->IsExpired());
      EXPECT_EQ(s->Get().error().message(), "secure string has expired");
    }
    EXPECT_EQ(s->GetMetadata().AccessCount, c.okReads);
  }
}

// Stored layout for 40 'x': byte 0 holds 40, bytes 1 to 3 are zero, bytes 4 to 35 are the pad, and
// value byte i is stored at 36 + i.
TEST(SecureStringTest, StoredForm) {
  // An empty value is a bare header.
  EXPECT_EQ(SecureString::EncryptStringData("").size(), 36u);
  auto empty = Make("", QuietPolicy());
  EXPECT_EQ(*empty->Get(), "");
  EXPECT_EQ(empty->Len(), 0);
  EXPECT_TRUE(empty->IsEmpty());

  // 40 bytes use the pad twice over for bytes 32..39.
  const std::string value(40, 'x');
  auto stored = SecureString::EncryptStringData(value);
  ASSERT_EQ(stored.size(), 76u);
  EXPECT_EQ(stored[0], 40);
  EXPECT_EQ(stored[1] | stored[2] | stored[3], 0);
  for (std::size_t i = 0; i < 40; ++i) {
    // The pad repeats every 32 bytes: value byte 32 uses pad byte 0 at stored[4], byte 39 uses
    // stored[11].
    EXPECT_EQ(stored[36 + i], static_cast<std::uint8_t>('x' ^ stored[4 + i % 32])) << i;
  }
  EXPECT_EQ(*SecureString::DecryptStringData(stored), value);
  EXPECT_NE(SecureString::EncryptStringData(value), stored) << "each encoding draws a new pad";

  EXPECT_EQ(SecureString::DecryptStringData(std::vector<std::uint8_t>(35)).error().message(),
            "encrypted data too short");
  // A header claiming 41 bytes over a 40-byte body is rejected rather than read past the end.
  auto lying = stored;
  lying[0] = 41;
  EXPECT_EQ(SecureString::DecryptStringData(lying).error().message(),
            "invalid data length in encrypted data");
}

// Len still reports 5 after Set, the length at creation. A page-sized value cannot fit the
// region's page - 64 usable bytes, and the failed Set leaves the old value readable.
TEST(SecureStringTest, SetKeepsLengthAndRefusesWhatDoesNotFit) {
  auto s = Make("short", QuietPolicy());
  ASSERT_TRUE(s->Set("a somewhat longer value").ok());
  EXPECT_EQ(*s->Get(), "a somewhat longer value");
  EXPECT_EQ(s->Len(), 5);
  base::Error too = s->Set(std::string(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 'y'));
  ASSERT_TRUE(too);
  EXPECT_TRUE(too.message().starts_with("failed to write new encrypted data: data size ("));
  EXPECT_EQ(*s->Get(), "a somewhat longer value");
}

TEST(SecureStringTest, RedactedForms) {
  // A null policy yields the confidential classification shown in String().
  auto s = Make("hunter2", nullptr);
  EXPECT_EQ(s->String(), "[SecureString:secure_string:classification=confidential:expired=false]");
  EXPECT_EQ(s->MarshalJSON(), "\"[REDACTED]\"");
  EXPECT_EQ(SecureString::UnmarshalJSON("\"hunter2\"").message(),
            "SecureString cannot be deserialized from JSON for security reasons");

  auto policy = QuietPolicy();
  policy->AllowSerialization = true;
  policy->Classification = kClassificationSecret;
  auto open = Make("hunter2", policy);
  const std::string json = open->MarshalJSON();
  EXPECT_TRUE(json.starts_with(R"({"classification":"secret","created_at":")")) << json;
  EXPECT_TRUE(json.ends_with(R"(","is_expired":false,"type":"secure_string"})")) << json;
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
}

TEST(SecureStringTest, ExpireStopsEverything) {
  auto s = Make("v", QuietPolicy());
  s->Expire();
  EXPECT_TRUE(s->IsExpired());
  EXPECT_EQ(s->Len(), 0);
  EXPECT_EQ(s->Get().error().message(), "secure string has expired");
  EXPECT_EQ(s->Set("w").message(), "cannot update expired secure string");
  EXPECT_EQ(s->Clone().error().message(),
            "failed to get plaintext for cloning: secure string has expired");
  EXPECT_EQ(s->String(), "[SecureString:secure_string:classification=confidential:expired=true]");
}

// Clone reads the source once to get the plaintext. The clone holds the same policy object, so
// lowering MaxAccessCount to 1 stops the clone after its first read.
TEST(SecureStringTest, CloneSharesThePolicyAndCountsARead) {
  auto policy = QuietPolicy(3);
  auto s = Make("v", policy);
  auto c = s->Clone();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(s->GetMetadata().AccessCount, 1);
  EXPECT_EQ(*(*c)->Get(), "v");
  policy->MaxAccessCount = 1;  // shared, not copied
  EXPECT_EQ((*c)->Get().error().message(), "secure string access limit exceeded");
}

TEST(SecureStringTest, ExpiresAfterExpirationTime) {
  auto policy = QuietPolicy();
  policy->ExpirationTime = std::chrono::milliseconds(20);
  auto s = Make("v", policy);
  // Polls every 10 ms for up to about 10 s for the 20 ms timer to fire.
  for (int i = 0; i < 1000 && !s->IsExpired(); ++i) ::usleep(10000);
  EXPECT_TRUE(s->IsExpired());
  EXPECT_EQ(s->Get().error().message(), "secure string has expired");
}

TEST(SecureStringTest, StringWithPendingTimerCanBeDestroyed) {
  auto policy = QuietPolicy();
  policy->ExpirationTime = std::chrono::milliseconds(30);
  // Destroys 20 strings whose 30 ms timers are still pending; surviving their firing and then
  // seeing the later string expire shows a destroyed string's timer is harmless.
  for (int i = 0; i < 20; ++i) Make("v", policy).reset();
  auto later = Make("w", policy);
  ::usleep(60000);  // the destroyed strings' timers came due meanwhile
  for (int i = 0; i < 1000 && !later->IsExpired(); ++i) ::usleep(10000);
  EXPECT_TRUE(later->IsExpired());
}

TEST(SecureStringTest, AuditedReadsPrintOneLineEach) {
  // The default policy audits; with a limit of 2 the third read is refused and prints no line.
  auto policy = DefaultAccessPolicy();
  policy->Classification = kClassificationSecret;
  policy->MaxAccessCount = 2;
  auto s = Make("topsecret", policy);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(s->Get().ok());
  ASSERT_TRUE(s->Get().ok());
  ASSERT_FALSE(s->Get().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "AUDIT: SecureString accessed - Purpose: secure_string, Classification: secret, Count: 1\n"
            "AUDIT: SecureString accessed - Purpose: secure_string, Classification: secret, Count: 2\n");
}

}  // namespace
}  // namespace quodra::security::types
