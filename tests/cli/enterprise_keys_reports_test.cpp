// The table and JSON forms of the `security keys` reports.
#include "cli/enterprise/keys_reports.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quodra::cli::enterprise {
namespace {

TEST(KeysReports, DatabaseSourcesTableAndJSON) {
  DatabaseEncryptionSource pg{"postgres", "main-db", "pgcrypto", "postgresql_keyring",
                              "", "healthy", true,
                              {{"ops_per_sec", base::Value(std::int64_t{1200})},
                               {"latency_ms", base::Value(1.8)}},
                              "2024-01-15T10:30:00Z"};
  DatabaseEncryptionSource my{"mysql", "analytics-db", "keyring_file", "mysql_keyring",
                              "ref<v2>", "degraded", false,
                              {{"ops_per_sec", base::Value("fast")}}, "yesterday"};
  std::ostringstream table;
  outputDatabaseSourcesTable(table, {pg, my});
  // Each column is padded to its widest cell plus two spaces, and the last column is not padded.
  // For example, PROVIDER is 14 wide: 12 for "analytics-db" plus 2. An integer ops_per_sec prints
  // as "1200 ops/s", a non-integer one as N/A. An RFC 3339 check time is cut to minutes, and one
  // that does not parse shows Unknown.
  EXPECT_EQ(table.str(),
            "PROVIDER      CAPABILITY    KEY SOURCE          HEALTH    FIPS  PERFORMANCE  LAST CHECK\n"
            "main-db       pgcrypto      postgresql_keyring  healthy   Yes   1200 ops/s   2024-01-15 10:30\n"
            "analytics-db  keyring_file  mysql_keyring       degraded  No    N/A          Unknown\n");

  std::ostringstream js;
  // The functions return an error value, so false here means the write succeeded.
  ASSERT_FALSE(outputDatabaseSourcesJSON(js, {pg, my}));
  EXPECT_EQ(js.str(), R"([
  {
    "provider_type": "postgres",
    "provider_name": "main-db",
    "encryption_capability": "pgcrypto",
    "key_source": "postgresql_keyring",
    "derivation_health": "healthy",
    "fips_compliant": true,
    "performance": {
      "latency_ms": 1.8,
      "ops_per_sec": 1200
    },
    "last_health_check": "2024-01-15T10:30:00Z"
  },
  {
    "provider_type": "mysql",
    "provider_name": "analytics-db",
    "encryption_capability": "keyring_file",
    "key_source": "mysql_keyring",
    "key_reference": "ref\u003cv2\u003e",
    "derivation_health": "degraded",
    "fips_compliant": false,
    "performance": {
      "ops_per_sec": "fast"
    },
    "last_health_check": "yesterday"
  }
]
)");

  // An empty source list still yields a parseable empty array.
  std::ostringstream empty;
  ASSERT_FALSE(outputDatabaseSourcesJSON(empty, {}));
  EXPECT_EQ(empty.str(), "[]\n");
  // A stream already in a bad state makes the JSON writer return an error, so failed writes
  // surface to the caller.
  std::ostringstream closed;
  closed.setstate(std::ios::badbit);
  EXPECT_TRUE(outputDatabaseSourcesJSON(closed, {}));
}

TEST(KeysReports, DerivationStatusTableWithAndWithoutMetrics) {
  KeyDerivationStatus s{"customer_pii", "PII",
                        {{"postgres", "main-db", "customers", "pgcrypto_derive", "healthy", 1.25,
                          true, "2024-01-15T10:29:00Z"}},
                        "healthy", 0.96, std::nullopt, "2024-01-15T10:30:00Z"};
  // The copy keeps every field of s, then drops the sources and adds metrics, so the two assets
  // differ only in which optional block is printed.
  KeyDerivationStatus detailed = s;
  detailed.DerivationSources.clear();
  detailed.PerformanceMetrics = DerivationPerformanceMetrics{1.15, 2.8, 850.5, 2.3, 0.12};
  std::ostringstream out;
  outputDerivationStatusTable(out, {s, detailed});
  // An asset with sources prints the provider table, with latency 1.25 shown to one decimal as
  // 1.2. An asset with metrics prints the metrics block: two decimals for latency and p95, and CPU
  // 0.12 scaled to 12.0%. Each asset ends with a blank line.
  EXPECT_EQ(out.str(),
            "Asset: customer_pii (PII)\nOverall Health: healthy\nSecurity Score: 0.96\n"
            "Last Tested: 2024-01-15T10:30:00Z\n\n"
            "PROVIDER  RESOURCE   METHOD           HEALTH   PERF (ms)  MEMORY SECURE\n"
            "main-db   customers  pgcrypto_derive  healthy  1.2        Yes\n"
            "\n"
            "Asset: customer_pii (PII)\nOverall Health: healthy\nSecurity Score: 0.96\n"
            "Last Tested: 2024-01-15T10:30:00Z\n\n"
            "\nPerformance Metrics:\n  Average Latency: 1.15 ms\n  95th Percentile: 2.80 ms\n"
            "  Operations/sec: 850.5\n  Memory Usage: 2.3 MB\n  CPU Utilization: 12.0%\n\n");

  std::ostringstream js;
  ASSERT_FALSE(outputDerivationStatusJSON(js, {s}));
  // PerformanceMetrics is nullopt in s, so the JSON leaves the key out entirely rather than
  // writing null.
  EXPECT_EQ(js.str().find("performance_metrics"), std::string::npos);
}

}  // namespace
}  // namespace quodra::cli::enterprise
