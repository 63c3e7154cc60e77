// Known answers from AWS's published Signature Version 4 examples: the
// signature test suite (service "service", credential AKIDEXAMPLE) and the
// worked examples of the S3 documentation (credential AKIAIOSFODNN7EXAMPLE).
#include "platform/cloud/aws/sigv4.h"

#include <gtest/gtest.h>

namespace quodra::platform::cloud::aws {
namespace {

const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const SigningScope kSuiteScope{"us-east-1", "service", 1440938160};  // 2015-08-30T12:36:00Z
const Credentials kS3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const SigningScope kS3Scope{"us-east-1", "s3", 1369353600};  // 2013-05-24T00:00:00Z

const char kSuiteToken[] =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflf"
    "KD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd"
    "8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iS"
    "IlTJabIQwj2ICCR/oLxBA==";

std::string HeaderOf(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(SigV4Test, GetWithAQueryKnownAnswer) {
  http::Request r{"GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1", {}, ""};
  SignRequest(r, kSuite, kSuiteScope);
  // The suite's canonical request and string to sign for this request.
  http::Request dated{"GET", r.url, {{"X-Amz-Date", "20150830T123600Z"}}, ""};
  const std::string canonical = CanonicalRequest(dated, false);
  EXPECT_EQ(canonical,
            "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign(canonical, kSuiteScope),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n" + SHA256Hex(canonical));
  EXPECT_EQ(HeaderOf(r, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(HeaderOf(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

TEST(SigV4Test, PostWithABodyKnownAnswer) {
  http::Request r{"POST",
                  "https://example.amazonaws.com/",
                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                  "Param1=value1"};
  SignRequest(r, kSuite, kSuiteScope);
  EXPECT_EQ(HeaderOf(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a");
  EXPECT_EQ(HeaderOf(r, "x-amz-content-sha256"), "<absent>");  // only S3 sends the payload hash
}

TEST(SigV4Test, SessionTokenIsSentAndSigned) {
  http::Request r{"POST", "https://example.amazonaws.com/", {}, ""};
  SignRequest(r, Credentials(kSuite.AccessKeyID, kSuite.SecretAccessKey, kSuiteToken), kSuiteScope);
  EXPECT_EQ(HeaderOf(r, "X-Amz-Security-Token"), kSuiteToken);
  EXPECT_EQ(HeaderOf(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-security-token, "
            "Signature=85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead");
}

TEST(SigV4Test, S3DocumentationExamples) {
  struct Case {
    const char* name;
    http::Request request;
    const char* authorization;
  } cases[] = {
      {"get object with a range",
       {"GET", "https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}}, ""},
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      // The path is signed as sent: S3 does not encode "%24" again.
      {"put object",
       {"PUT",
        "https://examplebucket.s3.amazonaws.com/test%24file.text",
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        "Welcome to Amazon S3."},
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"list objects",
       {"GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {}, ""},
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (auto& c : cases) {
    SignRequest(c.request, kS3, kS3Scope);
    EXPECT_EQ(HeaderOf(c.request, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, ") +
                  c.authorization)
        << c.name;
    EXPECT_EQ(HeaderOf(c.request, "x-amz-content-sha256"), SHA256Hex(c.request.body)) << c.name;
  }
}

TEST(SigV4Test, AnonymousRequestsStayUnsignedAndPortsAreSigned) {
  http::Request r{"GET", "http://127.0.0.1:4567/", {}, ""};
  SignRequest(r, Credentials(), kSuiteScope);
  EXPECT_TRUE(r.headers.empty());
  // A non-default port is part of the Host header, a default one is not.
  http::Request withPort{"GET", "http://127.0.0.1:4567/a%20b", {{"X-Amz-Date", "x"}}, ""};
  EXPECT_NE(CanonicalRequest(withPort, false).find("\n/a%2520b\n\nhost:127.0.0.1:4567\n"), std::string::npos);
  http::Request defaultPort{"GET", "https://h.example:443/", {{"X-Amz-Date", "x"}}, ""};
  EXPECT_NE(CanonicalRequest(defaultPort, false).find("host:h.example\n"), std::string::npos);
}

}  // namespace
}  // namespace quodra::platform::cloud::aws
