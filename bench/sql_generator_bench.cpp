// Cross-dialect SQL generation over a generated 10 MB corpus of statements
// that use every rewrite rule (DATE_TRUNC, NOW(), CONCAT, LENGTH(, RANDOM(),
// JSON_EXTRACT, MEDIAN, COUNT(DISTINCT), a trailing LIMIT with and without
// OFFSET, TRUE and FALSE, and literals and comments that look like them),
// one statement per generation as `sql run` and the engine hand them over.
//
//   BM_SQLGenerate/<target>  translation throughput for each of the seven
//       targets; the counter hcl_parse_ratio is that throughput over the
//       HCL parser's on hcl_bench.cpp's generated 10 MB project, measured in
//       the same process (goal: at least 0.33 for every target).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hcl_project.h"
#include "platform/hcl/file_cache.h"
#include "sql/generator.h"

namespace {

namespace hcl = quodra::platform::hcl;
namespace qsql = quodra::sql;

constexpr std::size_t kCorpusBytes = 10 << 20;

std::string Statement(int i) {
  const std::string limit =
      i % 2 == 0 ? fmt::format("LIMIT {}", i % 100 + 1) : fmt::format("LIMIT {} OFFSET {}", i % 100 + 1, i % 7);
  return fmt::format(
      "SELECT DATE_TRUNC('month', created_on) AS m_{0}, DATE_TRUNC('day', created_at) AS d,\n"
      "  DATE_TRUNC('year', t.booked_on) AS y, NOW() AS now_{0}, CONCAT(first_name, last_name) AS full_name,\n"
      "  LENGTH(name_{0}) AS name_length, RANDOM() AS r, JSON_EXTRACT(payload, '$.status') AS status,\n"
      "  MEDIAN(amount_{0}) AS median_amount, COUNT(DISTINCT user_id) AS users,\n"
      "  'TRUE and NOW() in a literal -- not a comment' AS label -- FALSE in a comment\n"
      "FROM events_{0} t /* DATE_TRUNC('day', x) */\n"
      "WHERE active = TRUE AND deleted = FALSE AND kind <> 'LIMIT 5'\n"
      "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8\n"
      "ORDER BY m_{0} {1}",
      i, limit);
}

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    std::size_t total = 0;
    for (int i = 0; total < kCorpusBytes; ++i) {
      out.push_back(Statement(i));
      total += out.back().size();
    }
    return out;
  }();
  return corpus;
}

std::size_t Bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const std::string& t : texts) n += t.size();
  return n;
}

// The HCL parser's throughput on the generated project in MB/s, the best
// of three parses, measured once per process.
double HclParseMBPerSecond() {
  static const double mbps = [] {
    const auto& files = quodra::bench::GeneratedHCLProject();
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      hcl::Parser parser;
      for (std::size_t i = 0; i < files.size(); ++i) {
        benchmark::DoNotOptimize(parser.ParseHCL(files[i], fmt::format("file{}.qd", i)));
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::max(best, static_cast<double>(Bytes(files)) / (1 << 20) / took.count());
    }
    return best;
  }();
  return mbps;
}

void BM_SQLGenerate(benchmark::State& state, const std::string& target) {
  const auto& corpus = Corpus();
  const double hclMBps = HclParseMBPerSecond();
  auto gen = qsql::NewCrossProviderSQLGenerator();
  const quodra::base::Context ctx = quodra::base::Context::Background();
  const qsql::ProviderSQLRequest request{target, ""};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& sql : corpus) {
      auto r = gen->GenerateProviderSQL(ctx, sql, request);
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(r->GeneratedSQL.data());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double bytes = static_cast<double>(Bytes(corpus)) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double mbps = bytes / (1 << 20) / seconds;
  state.counters["MB_per_s"] = mbps;
  state.counters["hcl_parse_MB_per_s"] = hclMBps;
  state.counters["hcl_parse_ratio"] = mbps / hclMBps;
}

BENCHMARK_CAPTURE(BM_SQLGenerate, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLGenerate, mysql, std::string("mysql"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLGenerate, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLGenerate, bigquery, std::string("bigquery"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLGenerate, snowflake, std::string("snowflake"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLGenerate, mssql, std::string("mssql"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SQLGenerate, redshift, std::string("redshift"))->Unit(benchmark::kMillisecond);

}  // namespace
