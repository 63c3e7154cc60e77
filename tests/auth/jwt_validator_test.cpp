// The token validator against a loopback key-set server, with keys and
// tokens made by the test.
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "auth/jwt_validator.h"
#include "auth/token_fixture.h"

namespace quodra::auth {
namespace {

using nlohmann::json;
using testing::Base64URL;
using testing::OtherKey;
using testing::TestKey;

// Each validation call gets a fresh background context; no test here cancels one.
base::Context Ctx() { return base::Context::Background(); }

// The fixture is a loopback key-set server, a manual clock fixed at kNow, and a validator reading
// that clock, so the expiry and cache checks never depend on real time.
class JWTValidatorTest : public ::testing::Test {
 protected:
  // The set has three keys. k1 is the test key limited to RS256, "any" is the same key with no
  // alg, and k2 is a different key, so a token signed by the test key fails against k2.
  JWTValidatorTest()
      : jwks_(json::array({TestKey().JWK("k1"), TestKey().JWK("any", ""), OtherKey().JWK("k2")})) {}

  // Every token is signed with the test key whatever the header says. The header only picks the
  // digest and the kid to look up, which lets a case name a key that did not sign the token.
  std::string Token(json claims, json header = {{"alg", "RS256"}, {"kid", "k1"}}) {
    return TestKey().Sign(header, claims);
  }
  // The result's Error, "" when valid (checking that both forms agree).
  std::string Check(const std::string& token, const JWTValidationOptions* options = nullptr) {
    auto [result, err] = v_.ValidateToken(Ctx(), token, jwks_.URL(), options);
    // Valid and the returned error must agree, so a valid result always comes with an ok error and
    // an invalid one with a failing error.
    EXPECT_EQ(result.Valid, err.ok());
    if (err.ok()) {
      EXPECT_EQ(result.Error, "");
    }
    return result.Error;
  }

  // The validator's now: 2025-09-10T14:25:01Z.
  static constexpr long long kNow = 1757514301;

  testing::JWKSServer jwks_;
  // Declared before v_ because members are built in declaration order, and the validator is built
  // from this clock.
  base::ManualClock clock_{base::Time::FromUnix(kNow)};
  JWTValidator v_{clock_};
};

// Every case fails while parsing. The returned error carries only the step's message, while
// Result.Error adds the parse prefix.
TEST_F(JWTValidatorTest, MalformedTokens) {
  std::string header = Base64URL(R"({"alg":"RS256","kid":"k1"})");
  std::string claims = Base64URL(R"({"sub":"a"})");
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // the step's own error; the result adds "failed to parse JWT: "
  };
  // In "padded header", the 15-byte header encodes to 20 raw characters, so the first "=" sits at
  // input byte 20. In "payload not base64", "!" is outside the URL alphabet, so decoding stops at
  // byte 0.
  const Case cases[] = {
      {"four parts", "a.b.c.d", "invalid JWT format: expected 3 parts, got 4"},
      {"one part", "abc", "invalid JWT format: expected 3 parts, got 1"},
      {"padded header", Base64URL(R"({"alg":"RS256"})") + "==." + claims + ".sig",
       "failed to decode header: illegal base64 data at input byte 20"},
      {"header not JSON", Base64URL("not json") + "." + claims + ".sig",
       "failed to parse header: invalid JSON document"},
      {"header field of wrong type", Base64URL(R"({"alg":5})") + "." + claims + ".sig",
       "failed to parse header: cannot read a JSON number as the text \"alg\""},
      {"payload not base64", header + ".!!." + "sig",
       "failed to decode payload: illegal base64 data at input byte 0"},
      {"payload an array", header + "." + Base64URL("[1]") + ".sig",
       "failed to parse claims: cannot read a JSON array as an object"},
  };
  for (const auto& c : cases) {
    // Called directly rather than through Check, because these cases compare the raw error message
    // too.
    auto [result, err] = v_.ValidateToken(Ctx(), c.token, jwks_.URL(), nullptr);
    EXPECT_FALSE(result.Valid) << c.name;
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(result.Error, "failed to parse JWT: " + c.error) << c.name;
  }
}

// The cases fix the default skew at 300 seconds. An exp passes while now minus exp is at most 300,
// and an nbf passes while nbf minus now is at most 300.
TEST_F(JWTValidatorTest, TimesHonourTheClockSkew) {
  const long long now = kNow;
  // The pattern accepts a date, a time, a numeric offset and a zone name, so it matches whatever
  // zone the test runs in.
  const std::regex expired("timing validation failed: token has expired at "
                           "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4} \\S+");
  const std::regex notYet("timing validation failed: token not valid until .+");
  struct Case {
    const char* name;
    json claims;
    const std::regex* error;  // nullptr: valid
  };
  // Fractional times are compared as numbers, so now - 300.5 lies past the skew and counts as
  // expired. An exp that is not a number is treated as absent.
  const Case cases[] = {
      {"no exp never expires", {{"sub", "a"}}, nullptr},
      {"exp just within the skew", {{"exp", now - 300}}, nullptr},
      {"exp a second beyond the skew", {{"exp", now - 301}}, &expired},
      {"fractional exp", {{"exp", now + 60.9}}, nullptr},
      {"fractional exp half a second beyond the skew", {{"exp", now - 300.5}}, &expired},
      {"nbf just within the skew", {{"nbf", now + 300}}, nullptr},
      {"nbf a second beyond the skew", {{"nbf", now + 301}}, &notYet},
      {"exp of another type is ignored", {{"exp", "yesterday"}}, nullptr},
  };
  for (const auto& c : cases) {
    std::string error = Check(Token(c.claims));
    if (c.error == nullptr) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(error, *c.error)) << c.name << ": " << error;
    }
  }
  JWTValidationOptions opts;
  opts.MaxAge = std::chrono::hours(1);
  opts.ClockSkew = std::chrono::seconds(1);
  // MaxAge counts from iat. A token issued 7200 seconds ago is past one hour plus one second of
  // skew, and the limit prints as 1h0m0s.
  std::string error = Check(Token({{"iat", now - 7200}}), &opts);
  EXPECT_TRUE(std::regex_match(error, std::regex("timing validation failed: token is too old: "
                                                 "issued at .+, max age 1h0m0s")))
      << error;
}

// Keys are matched by kid and alg. A key with an alg serves only that alg, so HS256 finds no key
// under k1. A key without one matches any alg, and then the non-RSA algorithm is refused as
// unsupported.
TEST_F(JWTValidatorTest, SignatureAndKeySelection) {
  long long exp = kNow + 600;
  json claims = {{"sub", "alice"}, {"exp", exp}};
  struct Case {
    const char* name;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"RS256 with its kid", Token(claims), ""},
      // "any" has no alg, so every RSA algorithm may pick it.
      {"RS384", Token(claims, {{"alg", "RS384"}, {"kid", "any"}}), ""},
      {"RS512", Token(claims, {{"alg", "RS512"}, {"kid", "any"}}), ""},
      // Without a kid the first key whose alg is empty or equal is taken: k1.
      {"no kid", Token(claims, {{"alg", "RS256"}}), ""},
      {"wrong kid", Token(claims, {{"alg", "RS256"}, {"kid", "nope"}}),
       "signature validation failed: no matching key found for kid=nope, alg=RS256"},
      {"HS256 against a key without alg", Token(claims, {{"alg", "HS256"}, {"kid", "any"}}),
       "signature validation failed: unsupported algorithm: HS256"},
      {"HS256 against an RS256 key", Token(claims, {{"alg", "HS256"}, {"kid", "k1"}}),
       "signature validation failed: no matching key found for kid=k1, alg=HS256"},
      {"none", Token(claims, {{"alg", "none"}, {"kid", "any"}}),
       "signature validation failed: unsupported algorithm: none"},
      {"signed by another key", Token(claims, {{"alg", "RS256"}, {"kid", "k2"}}),
       "signature validation failed: RSA signature verification failed: verification error"},
      {"tampered claims",
       [&] {
         std::string t = Token(claims);
         // rfind keeps the dot that opens the signature part, so the rebuilt token still has three
         // parts.
         auto first = t.find('.'), second = t.rfind('.');
         // The original header and signature no longer cover the new claims text, so verification
         // fails.
         return t.substr(0, first) + "." + Base64URL(R"({"sub":"mallory"})") + t.substr(second);
       }(),
       "signature validation failed: RSA signature verification failed: verification error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.token), c.error) << c.name;

  // An empty key-set URL is reported at the signature step, after parsing has passed.
  auto [result, err] = v_.ValidateToken(Ctx(), Token(claims), "", nullptr);
  EXPECT_EQ(result.Error, "signature validation failed: no JWKS URL configured");
}

// The stats start empty with a one-hour timeout. A fetched set counts as valid until its timeout
// passes.
TEST_F(JWTValidatorTest, KeySetsAreFetchedOncePerCacheTimeout) {
  std::string token = Token({{"exp", kNow + 600}});
  EXPECT_EQ(v_.GetCacheStats(),
            (base::Value::Map{{"cache_size", base::Value(0)},
                              {"cache_timeout", base::Value("1h0m0s")},
                              {"valid_entries", base::Value(0)},
                              {"expired_entries", base::Value(0)}}));
  EXPECT_EQ(Check(token), "");
  EXPECT_EQ(Check(token), "");
  // Two validations made a single request, because the second used the cached set.
  EXPECT_EQ(jwks_.hits(), 1);
  EXPECT_EQ(v_.GetCacheStats()["valid_entries"], base::Value(1));
  v_.ClearCache();
  EXPECT_EQ(Check(token), "");
  EXPECT_EQ(jwks_.hits(), 2);

  // A set fetched after a shorter time-out expires with it; an expired set
  // stays counted until a fetch replaces it.
  v_.SetCacheTimeout(std::chrono::milliseconds(1));
  v_.ClearCache();
  EXPECT_EQ(Check(token), "");
  // Advancing by exactly the one-millisecond timeout already makes the entry count as expired.
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(v_.GetCacheStats()["expired_entries"], base::Value(1));
  EXPECT_EQ(Check(token), "");
  // The request count runs 1 for the first fetch, 2 after the first clear, 3 after the clear
  // before the shorter timeout, and 4 because that entry had expired.
  EXPECT_EQ(jwks_.hits(), 4);
}

// Every key-set failure is reported under the signature step, and no failed fetch leaves a cache
// entry.
TEST_F(JWTValidatorTest, KeySetFailures) {
  std::string token = Token({{"exp", kNow + 600}});
  // The server still sends its usual body, but the status alone makes the fetch fail.
  jwks_.SetStatus(500);
  EXPECT_EQ(Check(token),
            "signature validation failed: failed to get JWKS: JWKS request failed with status: 500");
  // A non-HTTP scheme is refused while the request is being created.
  auto [r1, e1] = v_.ValidateToken(Ctx(), token, "file:///etc/passwd", nullptr);
  EXPECT_EQ(r1.Error,
            "signature validation failed: failed to get JWKS: failed to create JWKS request: "
            "unsupported protocol scheme \"file\"");
  // A port nobody listens on.
  auto [r2, e2] = v_.ValidateToken(Ctx(), token, "http://127.0.0.1:1/jwks.json", nullptr);
  // rfind at position 0 tests for a prefix. Only the prefix is fixed, because the rest is the
  // connection error text.
  EXPECT_EQ(r2.Error.rfind("signature validation failed: failed to get JWKS: failed to fetch JWKS: ", 0),
            0u)
      << r2.Error;
  EXPECT_EQ(v_.GetCacheStats()["cache_size"], base::Value(0));
}

// One token carries subject, issuer, audience, scope and expiry, and each option set below turns
// on one check against it.
TEST_F(JWTValidatorTest, ClaimsIssuerAudienceAndScopes) {
  long long exp = kNow + 600;
  std::string token = Token({{"sub", "alice"},
                             {"iss", "https://issuer.test"},
                             {"aud", "api"},
                             {"scope", "read  write"},
                             {"exp", exp}});
  auto [result, err] = v_.ValidateToken(Ctx(), token, jwks_.URL(), nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(result.Subject, "alice");
  EXPECT_EQ(result.Audience, std::vector<std::string>{"api"});  // a single text
  ASSERT_TRUE(result.ExpiresAt.has_value());
  EXPECT_EQ(result.ExpiresAt->unixSeconds, exp);
  // The claims map holds JSON numbers as doubles, so the integer exp is compared as a double.
  EXPECT_EQ(result.Claims["exp"], base::Value(static_cast<double>(exp)));

  auto withOptions = [&](auto set) {
    JWTValidationOptions o;
    // The signature is still checked in every case, so an error here comes from the one claim
    // check being set.
    o.VerifySignature = true;
    set(o);
    return Check(token, &o);
  };
  struct Case {
    const char* name;
    std::function<void(JWTValidationOptions&)> set;
    std::string error;
  };
  // The issuer must match as exact text. RequiredAudience must appear in the aud list, while
  // AllowedAudiences passes when any one of its entries appears.
  const Case cases[] = {
      {"issuer matches", [](auto& o) { o.VerifyIssuer = true; o.RequiredIssuer = "https://issuer.test"; }, ""},
      {"issuer differs", [](auto& o) { o.VerifyIssuer = true; o.RequiredIssuer = "https://other"; },
       "invalid issuer: expected https://other, got https://issuer.test"},
      {"audience required", [](auto& o) { o.VerifyAudience = true; o.RequiredAudience = "web"; },
       "audience validation failed: required audience web not found in [api]"},
      {"audience allowed", [](auto& o) { o.VerifyAudience = true; o.AllowedAudiences = {"x", "api"}; }, ""},
      {"no allowed audience", [](auto& o) { o.VerifyAudience = true; o.AllowedAudiences = {"x"}; },
       "audience validation failed: no allowed audience found in [api]"},
      // "read  write" splits into read, an empty entry and write.
      {"scopes present", [](auto& o) { o.RequiredScopes = {"write", "", "read"}; }, ""},
      {"scope missing", [](auto& o) { o.RequiredScopes = {"read", "admin"}; },
       "scope validation failed: required scope admin not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(withOptions(c.set), c.error) << c.name;

  JWTValidationOptions scopes;
  scopes.RequiredScopes = {"read"};
  // Without a scope claim, a token fails any scope requirement. A number is an unsupported claim
  // type, while an array passes when it holds the required text, even beside a non-text entry.
  EXPECT_EQ(Check(Token({{"exp", exp}}), &scopes), "scope validation failed: no scope claim found");
  EXPECT_EQ(Check(Token({{"scope", 5}}), &scopes), "scope validation failed: invalid scope claim type");
  EXPECT_EQ(Check(Token({{"scope", json::array({"read", 1})}}), &scopes), "");
}

// Sets TZ to UTC for the check, then restores the earlier value or unsets it, so later tests see
// the original zone. tzset makes the C library reread TZ after each change.
TEST(JWTValidatorTextTest, TimesPrintInTheLocalZone) {
  const char* old = ::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1735787045 is 1735689600 (the start of 2025) plus one day, 3 hours, 4 minutes and 5 seconds.
  // Under UTC it prints with offset +0000.
  EXPECT_EQ(FormatTimeText(base::Time::FromUnix(1735787045)), "2025-01-02 03:04:05 +0000 UTC");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace quodra::auth
