// The S3 and DynamoDB emulators of the service-backed tests (started by
// scripts/test-services.sh), found through the environment, and the
// buckets and tables the tests make on them.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/cloud/aws/dynamodb.h"
#include "platform/cloud/aws/s3.h"
#include "platform/sql_services.h"

namespace quodra::testing::cloudsvc {

namespace aws = platform::cloud::aws;

inline std::string S3Endpoint() { return sqlsvc::Env("QUODRA_TEST_S3_ENDPOINT"); }
inline std::string DynamoDBEndpoint() { return sqlsvc::Env("QUODRA_TEST_DYNAMODB_ENDPOINT"); }

// s3rver's fixed account; dynalite takes any key pair.
inline constexpr char kS3AccessKey[] = "S3RVER";
inline constexpr char kS3SecretKey[] = "S3RVER";
inline constexpr char kDynamoAccessKey[] = "quodra-test-key";
inline constexpr char kDynamoSecretKey[] = "quodra-test-secret";

// Skips the test without the emulator (fails it when services are required).
#define QUODRA_REQUIRE_EMULATOR(endpoint, name)                                          \
  do {                                                                                   \
    if ((endpoint).empty()) {                                                            \
      if (::quodra::testing::sqlsvc::Required()) {                                       \
        FAIL() << "no " name " emulator (run scripts/test-services.sh)";                 \
      }                                                                                  \
      GTEST_SKIP() << "no " name " emulator";                                            \
    }                                                                                    \
  } while (0)

inline aws::ClientConfig S3Config() {
  aws::ClientConfig c;
  c.endpoint = S3Endpoint();
  c.forcePathStyle = true;
  c.credentials = aws::Credentials(kS3AccessKey, kS3SecretKey);
  return c;
}

inline aws::ClientConfig DynamoDBConfig() {
  aws::ClientConfig c;
  c.endpoint = DynamoDBEndpoint();
  c.credentials = aws::Credentials(kDynamoAccessKey, kDynamoSecretKey);
  return c;
}

// Bucket and table names: lower case, unique per test.
inline std::string UniqueName(const char* prefix) {
  std::string name = sqlsvc::UniqueName(prefix);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

inline base::Error CreateBucket(const std::string& bucket) {
  aws::S3Client s3(S3Config());
  return s3.Send(base::Context::Background(), "PUT", bucket, "", "CreateBucket").error();
}

// A table keyed by the string `workspace_key`, as the backends expect.
inline base::Error CreateTable(const std::string& table) {
  aws::DynamoDBClient db(DynamoDBConfig());
  return db
      .Call(base::Context::Background(), "CreateTable",
            R"({"TableName":")" + table +
                R"(","AttributeDefinitions":[{"AttributeName":"workspace_key","AttributeType":"S"}],)"
                R"("KeySchema":[{"AttributeName":"workspace_key","KeyType":"HASH"}],"BillingMode":"PAY_PER_REQUEST"})")
      .error();
}

}  // namespace quodra::testing::cloudsvc
