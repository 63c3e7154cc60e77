// Save and Load of generated states of 1 MB and 5 MB through the S3 backend
// (without and with a DynamoDB lock table) and the DynamoDB backend (whose
// documents of that size are chunked), next to the yardstick: the same
// bytes sent by curl (--aws-sigv4) to the same emulator, one PUT/GET for S3
// and, for DynamoDB, the requests the backend sends (the chunk PutItems, the
// state item's PutItem and the DeleteItems of the chunks it replaces; the
// state item's and the chunks' GetItems), all from one curl process per
// iteration, timed by curl's own clock so that its start-up is left out
// (bench/curl_yardstick.h). Every repetition's best ("_min") is reported
// next to the median.
// A Load is timed until the decoded state is in the caller's hands;
// freeing it afterwards is reported apart (free_ms).
//
// Runs when QUODRA_TEST_S3_ENDPOINT / QUODRA_TEST_DYNAMODB_ENDPOINT name the
// emulators (bench/cloud_backends.sh starts them):
//
//   quodra_bench --benchmark_filter=CloudBackend
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "curl_yardstick.h"
#include "generated_state.h"
#include "platform/cloud/aws/dynamodb.h"
#include "platform/cloud/aws/s3.h"
#include "platform/cloud/aws/sigv4.h"
#include "state/backend.h"
#include "state/state_json.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
namespace aws = platform::cloud::aws;

base::Context Ctx() { return base::Context::Background(); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// s3rver's fixed account; dynalite takes any key pair.
constexpr char kS3Key[] = "S3RVER";
constexpr char kDynamoKey[] = "quodra-bench";
constexpr char kStateKey[] = "env/bench/quodra.qdstate";

enum Kind { kS3, kS3Locked, kDynamo };
const char* const kLabels[] = {"s3", "s3+lock table", "dynamodb"};

std::string Unique(const char* prefix) { return prefix + std::to_string(::getpid()); }

// The bucket and the tables of the run, made on first use.
struct Services {
  bool s3 = false, dynamo = false;
  std::string s3Endpoint = Env("QUODRA_TEST_S3_ENDPOINT");
  std::string dynamoEndpoint = Env("QUODRA_TEST_DYNAMODB_ENDPOINT");
  std::string bucket = Unique("quodra-bench-");
  std::string stateTable = Unique("quodra_bench_state_");
  std::string lockTable = Unique("quodra_bench_locks_");
  fs::path dir = fs::temp_directory_path() / Unique("quodra_cloud_bench_");

  Services() {
    fs::create_directories(dir);
    if (!s3Endpoint.empty()) {
      aws::ClientConfig c;
      c.endpoint = s3Endpoint;
      c.forcePathStyle = true;
      c.credentials = aws::Credentials(kS3Key, kS3Key);
      s3 = aws::S3Client(c).Send(Ctx(), "PUT", bucket, "", "CreateBucket").ok();
    }
    if (!dynamoEndpoint.empty()) {
      aws::ClientConfig c;
      c.endpoint = dynamoEndpoint;
      c.credentials = aws::Credentials(kDynamoKey, kDynamoKey);
      aws::DynamoDBClient db(c);
      dynamo = true;
      for (const std::string& t : {stateTable, lockTable}) {
        dynamo = dynamo && db.Call(Ctx(), "CreateTable",
                                   R"({"TableName":")" + t +
                                       R"(","AttributeDefinitions":[{"AttributeName":"workspace_key","AttributeType":"S"}],)"
                                       R"("KeySchema":[{"AttributeName":"workspace_key","KeyType":"HASH"}],)"
                                       R"("BillingMode":"PAY_PER_REQUEST"})")
                               .ok();
      }
    }
  }
  ~Services() { fs::remove_all(dir); }

  bool Ready(Kind k) const { return k == kDynamo ? dynamo : s3 && (k == kS3 || dynamo); }

  base::Value::Map Settings(Kind k) const {
    if (k == kDynamo) {
      return {{"table", stateTable},       {"lock_table", lockTable}, {"endpoint", dynamoEndpoint},
              {"access_key", kDynamoKey}, {"secret_key", kDynamoKey}};
    }
    base::Value::Map m{{"bucket", bucket},     {"key", kStateKey},        {"endpoint", s3Endpoint},
                       {"force_path_style", true}, {"access_key", kS3Key}, {"secret_key", kS3Key}};
    if (k == kS3Locked) {
      m.emplace("dynamodb_table", lockTable);
      m.emplace("dynamodb_endpoint", dynamoEndpoint);
    }
    return m;
  }
};

Services& Svc() {
  static Services s;
  return s;
}

std::unique_ptr<state::Backend> Open(Kind k) {
  auto b = state::CreateBackend(k == kDynamo ? "dynamodb" : "s3");
  if (!b.ok() || (*b)->Configure(Ctx(), Svc().Settings(k))) return nullptr;
  return std::move(b).value();
}

void BM_CloudBackendSave(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  auto b = Open(kind);
  if (!b) return st.SkipWithError("configure failed");
  // The DynamoDB backend refuses a serial lower than the stored one, which
  // an earlier size or repetition left behind.
  static std::int64_t serial = 1;
  state::State s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1)));
  for (auto _ : st) {
    s.Serial = ++serial;
    if (auto err = b->Save(Ctx(), s)) return st.SkipWithError(("save failed: " + err.message()).c_str());
  }
  st.SetLabel(kLabels[kind]);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(state::EncodeState(s).size()));
}

void BM_CloudBackendLoad(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  auto b = Open(kind);
  if (!b) return st.SkipWithError("configure failed");
  state::State s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1)));
  s.Serial = 1'000'000;
  if (b->Save(Ctx(), s)) return st.SkipWithError("save failed");
  bench::TimeLoads(st, state::EncodeState(s), [&] { return b->Load(Ctx()); });
  st.SetLabel(kLabels[kind]);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(state::EncodeState(s).size()));
}

// ---- the yardstick: the same bytes sent by curl ----

// One request of a curl config file (-K): a signed DynamoDB call.
std::string DynamoRequest(const std::string& operation, const std::string& bodyFile) {
  const Services& s = Svc();
  return "url = \"" + s.dynamoEndpoint + "/\"\n" + "aws-sigv4 = \"aws:amz:us-east-1:dynamodb\"\n" + "user = \"" +
         kDynamoKey + ":" + kDynamoKey + "\"\n" + "header = \"Content-Type: application/x-amz-json-1.0\"\n" +
         "header = \"X-Amz-Target: DynamoDB_20120810." + operation + "\"\n" + "data-binary = \"@" + bodyFile +
         "\"\n" + "header = \"Expect:\"\n" + "output = \"/dev/null\"\nsilent\nfail\n" + bench::kCurlTimedConfig;
}

std::string Key(const std::string& k) { return nlohmann::json{{"workspace_key", {{"S", k}}}}.dump(); }

// The curl config files of the DynamoDB yardstick for one document: `save`
// ([0] and [1], two generations that replace each other) and `load`.
struct DynamoScripts {
  std::string save[2];
  std::string load;
};

DynamoScripts DynamoScriptsFor(const std::string& json, const std::string& tag) {
  const Services& s = Svc();
  const std::size_t chunk = 350 * 1024;
  const std::size_t count = (json.size() + chunk - 1) / chunk;
  std::string save[2], load;
  std::vector<std::string> puts[2], deletes[2];
  for (int g = 0; g < 2; ++g) {
    const std::string gen = tag + "-gen" + std::to_string(g);
    for (std::size_t n = 0; n < count; ++n) {
      const std::string key = "yard#chunk#" + gen + "#" + std::to_string(n);
      nlohmann::json put{{"TableName", s.stateTable},
                         {"Item", {{"workspace_key", {{"S", key}}}, {"data", {{"S", json.substr(n * chunk, chunk)}}}}}};
      const fs::path base = s.dir / (gen + "-" + std::to_string(n));
      save[g] += DynamoRequest("PutItem", bench::WriteBytes(base.string() + ".put", put.dump())) + "next\n";
      deletes[1 - g].push_back(DynamoRequest(
          "DeleteItem",
          bench::WriteBytes(base.string() + ".del", R"({"TableName":")" + s.stateTable + R"(","Key":)" + Key(key) + "}")));
      if (g == 0) {
        load += "next\n" + DynamoRequest("GetItem", bench::WriteBytes(base.string() + ".get", R"({"TableName":")" +
                                                                                       s.stateTable + R"(","Key":)" +
                                                                                       Key(key) +
                                                                                       R"(,"ConsistentRead":true})"));
      }
    }
    nlohmann::json item{{"TableName", s.stateTable},
                        {"Item",
                         {{"workspace_key", {{"S", "yard-" + tag}}},
                          {"serial", {{"N", "1"}}},
                          {"lineage", {{"S", "bench"}}},
                          {"created_at", {{"S", "2026-01-01T00:00:00Z"}}},
                          {"updated_at", {{"S", "2026-01-01T00:00:00Z"}}},
                          {"chunk_generation", {{"S", gen}}},
                          {"chunk_count", {{"N", std::to_string(count)}}}}},
                        {"ReturnValues", "ALL_OLD"}};
    save[g] += DynamoRequest("PutItem", bench::WriteBytes(s.dir / (gen + ".item"), item.dump()));
  }
  DynamoScripts out;
  for (int g = 0; g < 2; ++g) {
    for (const std::string& d : deletes[g]) save[g] += "next\n" + d;
    out.save[g] = bench::WriteBytes(s.dir / (tag + "-save" + std::to_string(g) + ".curl"), save[g]);
  }
  const std::string itemGet = bench::WriteBytes(s.dir / (tag + ".itemget"), R"({"TableName":")" + s.stateTable +
                                                                    R"(","Key":)" + Key("yard-" + tag) +
                                                                    R"(,"ConsistentRead":true})");
  out.load = bench::WriteBytes(s.dir / (tag + "-load.curl"), DynamoRequest("GetItem", itemGet) + load);
  return out;
}

// A signed S3 request whose payload hashes to `sha256` (hex).
std::string S3Curl(const std::string& sha256) {
  return std::string("curl -sf") + bench::kCurlTimed + bench::kCurlNoExpect + "--aws-sigv4 aws:amz:us-east-1:s3 -u " +
         kS3Key + ":" + kS3Key + " -H 'x-amz-content-sha256: " + sha256 + "' ";
}

std::string S3URL(const std::string& tag) { return Svc().s3Endpoint + "/" + Svc().bucket + "/yard-" + tag; }

void BM_CloudBackendCurlPut(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  const std::string json = state::EncodeState(bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1))));
  const std::string tag = "put" + std::to_string(st.range(1));
  if (kind == kDynamo) {
    const DynamoScripts d = DynamoScriptsFor(json, tag);
    return bench::TimeCurl(st, {"curl -K " + d.save[0], "curl -K " + d.save[1]}, json.size(), kLabels[kind]);
  }
  const std::string file = bench::WriteBytes(Svc().dir / (tag + ".json"), json);
  bench::TimeCurl(st, {S3Curl(aws::SHA256Hex(json)) + "-H 'Content-Type: application/json' -T " + file + " -o /dev/null " + S3URL(tag)},
                  json.size(), kLabels[kind]);
}

void BM_CloudBackendCurlGet(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  const std::string json = state::EncodeState(bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1))));
  const std::string tag = "get" + std::to_string(st.range(1));
  if (kind == kDynamo) {
    const DynamoScripts d = DynamoScriptsFor(json, tag);
    if (!bench::RunCommand("curl -K " + d.save[0])) return st.SkipWithError("curl failed");
    return bench::TimeCurl(st, {"curl -K " + d.load}, json.size(), kLabels[kind]);
  }
  const std::string file = bench::WriteBytes(Svc().dir / (tag + ".json"), json);
  if (!bench::RunCommand(S3Curl(aws::SHA256Hex(json)) + "-T " + file + " -o /dev/null " + S3URL(tag))) {
    return st.SkipWithError("curl failed");
  }
  bench::TimeCurl(st, {S3Curl(aws::SHA256Hex("")) + "-o /dev/null " + S3URL(tag)}, json.size(), kLabels[kind]);
}

void BM_CloudBackendEncoding(benchmark::State& st) {
  bench::TimeEncoding(st, static_cast<std::size_t>(st.range(0)), st.range(1) != 0);
}

void Backends(benchmark::internal::Benchmark* b) {
  for (int kind : {kS3, kS3Locked, kDynamo}) {
    for (int mb : {1, 5}) b->Args({kind, mb});
  }
  bench::WithBest(b)->Unit(benchmark::kMillisecond);
}

// The yardstick's S3 requests are the same with or without a lock table.
void Services2(benchmark::internal::Benchmark* b) {
  for (int kind : {kS3, kDynamo}) {
    for (int mb : {1, 5}) b->Args({kind, mb});
  }
  bench::WithBest(b)->Unit(benchmark::kMillisecond)->UseManualTime();
}

BENCHMARK(BM_CloudBackendSave)->Apply(Backends)->UseRealTime();
BENCHMARK(BM_CloudBackendCurlPut)->Apply(Services2);
BENCHMARK(BM_CloudBackendLoad)->Apply(Backends)->UseManualTime();
BENCHMARK(BM_CloudBackendCurlGet)->Apply(Services2);
// The shared document encoding's share: encode (range 1: 0) or decode (1).
BENCHMARK(BM_CloudBackendEncoding)->Apply([](benchmark::internal::Benchmark* b) {
  bench::WithBest(b->Args({1, 0})->Args({5, 0})->Args({1, 1})->Args({5, 1}))->Unit(benchmark::kMillisecond);
});

}  // namespace
}  // namespace quodra
