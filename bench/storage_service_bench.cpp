// Save and Load of generated states of 1 MB and 5 MB through the Azure Blob
// backend (azurite), the Cloud Storage backend and the hosted state service
// backend (the in-process peers the tests use, run by this benchmark), next
// to the yardstick: the same bytes sent by curl to the same peer (for Azure
// with an account signature this benchmark makes; for Cloud Storage the
// gzip body the backend sends), timed by curl's own clock so that its
// start-up is left out (bench/curl_yardstick.h). The gzip compression and
// decompression of the documents, part of the Cloud Storage backend's Save
// and Load, and the shared document encoding are timed on their own as
// well. Every repetition's best ("_min") is reported next to the median.
// A Load is timed until the decoded state is in the caller's hands;
// freeing it afterwards is reported apart (free_ms).
//
// Azure runs when QUODRA_TEST_AZURE_BLOB_ENDPOINT, QUODRA_TEST_AZURE_ACCOUNT
// and QUODRA_TEST_AZURE_KEY name azurite (bench/storage_services.sh starts it):
//
//   quodra_bench --benchmark_filter=StorageService
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "curl_yardstick.h"
#include "generated_state.h"
#include "platform/cloud/encoding.h"
#include "platform/cloud_azure.h"
#include "platform/cloud_fake_gcs.h"
#include "platform/fake_corvelstrand.h"
#include "state/backend.h"
#include "state/backends/gcs_backend.h"
#include "state/state_json.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
namespace az = testing::azuresvc;

base::Context Ctx() { return base::Context::Background(); }

enum Kind { kAzure, kGCS, kHosted };
const char* const kLabels[] = {"azure", "gcs", "corvelstrand"};
const char* const kTypes[] = {"azure", "gcs", "corvelstrand"};

// The peers and the container of the run, made on first use.
struct Services {
  testing::cloudsvc::FakeGCS gcs{"bench-token"};
  testing::cloudsvc::FakeCorvelStrand hosted{"bench-key"};
  std::string container = "quodra-bench-" + std::to_string(::getpid());
  std::string sas;
  bool azure = false;
  fs::path dir = fs::temp_directory_path() / ("quodra_storage_bench_" + std::to_string(::getpid()));

  Services() {
    fs::create_directories(dir);
    gcs.AddBucket("bench");
    if (!az::Endpoint().empty() && !az::CreateContainer(container)) {
      azure = true;
      sas = az::AccountSAS();
    }
  }
  ~Services() { fs::remove_all(dir); }

  bool Ready(Kind k) const { return k != kAzure || azure; }

  base::Value::Map Settings(Kind k) const {
    switch (k) {
      case kAzure:
        return {{"storage_account", az::Account()}, {"container_name", container},
                {"blob_name", "env/quodra.qdstate"}, {"endpoint", az::Endpoint()}, {"access_key", az::Key()}};
      case kGCS:
        return {{"project_id", "bench"}, {"bucket_name", "bench"}, {"object_name", "env/quodra.qdstate"},
                {"oauth2_token", gcs.token()}, {"endpoint", gcs.Endpoint()}};
      case kHosted:
        return {{"api_key", hosted.key()}, {"api_url", hosted.URL()}, {"environment_id", "bench"}};
    }
    return {};
  }
};

Services& Svc() {
  static Services s;
  return s;
}

std::unique_ptr<state::Backend> Open(Kind k) {
  auto b = state::CreateBackend(kTypes[k]);
  if (!b.ok() || (*b)->Configure(Ctx(), Svc().Settings(k))) return nullptr;
  return std::move(b).value();
}

void BM_StorageServiceSave(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  auto b = Open(kind);
  if (!b) return st.SkipWithError("configure failed");
  state::State s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1)));
  for (auto _ : st) {
    ++s.Serial;
    if (auto err = b->Save(Ctx(), s)) return st.SkipWithError(("save failed: " + err.message()).c_str());
  }
  st.SetLabel(kLabels[kind]);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(state::EncodeState(s).size()));
}

void BM_StorageServiceLoad(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  auto b = Open(kind);
  if (!b) return st.SkipWithError("configure failed");
  state::State s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1)));
  if (b->Save(Ctx(), s)) return st.SkipWithError("save failed");
  bench::TimeLoads(st, state::EncodeState(s), [&] { return b->Load(Ctx()); });
  st.SetLabel(kLabels[kind]);
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(state::EncodeState(s).size()));
}

// The gzip share of the Cloud Storage backend: compressing the document
// (range 1: 0) or decompressing it (1).
void BM_StorageServiceGzip(benchmark::State& st) {
  const std::string json = state::EncodeState(bench::GeneratedStateOf(static_cast<std::size_t>(st.range(0))));
  const std::string packed = *platform::cloud::Gzip(json);
  for (auto _ : st) {
    auto out = st.range(1) == 0 ? platform::cloud::Gzip(json) : platform::cloud::Gunzip(packed);
    benchmark::DoNotOptimize(out->size());
  }
  st.SetLabel(st.range(1) == 0 ? "gzip" : "gunzip");
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(json.size()));
}

// ---- the yardstick: the same bytes sent by curl ----

// The URL curl reads and writes, and the headers of its write, per kind.
struct Yard {
  std::string url, readURL, put, get;
};

Yard YardFor(Kind k, const std::string& tag, const std::string& file) {
  Services& s = Svc();
  Yard y;
  switch (k) {
    case kAzure: {
      y.url = az::Client()->URL(s.container, "yard-" + tag, s.sas);
      y.put = "curl -sf" + std::string(bench::kCurlTimed) + bench::kCurlNoExpect +
              "-X PUT -H 'x-ms-blob-type: BlockBlob' -H 'x-ms-version: 2020-04-08' "
              "-H 'Content-Type: application/json' --data-binary @" + file + " -o /dev/null '" + y.url + "'";
      y.get = "curl -sf" + std::string(bench::kCurlTimed) + "-H 'x-ms-version: 2020-04-08' -o /dev/null '" + y.url + "'";
      break;
    }
    case kGCS: {
      const std::string auth = "-H 'Authorization: Bearer " + s.gcs.token() + "' ";
      y.put = "curl -sf" + std::string(bench::kCurlTimed) + bench::kCurlNoExpect + "-X POST " + auth +
              "-H 'Content-Type: application/json' -H 'Content-Encoding: gzip' " +
              "--data-binary @" + file + " -o /dev/null '" + s.gcs.Endpoint() +
              "/upload/storage/v1/b/bench/o?uploadType=media&name=yard-" + tag + "'";
      y.get = "curl -sf" + std::string(bench::kCurlTimed) + auth + "-H 'Accept-Encoding: gzip' -o /dev/null '" +
              s.gcs.Endpoint() +
              "/storage/v1/b/bench/o/yard-" + tag + "?alt=media'";
      break;
    }
    case kHosted: {
      const std::string auth = "-H 'Authorization: Bearer " + s.hosted.key() + "' ";
      y.url = s.hosted.URL() + "/api/v1/environments/yard-" + tag + "/state-file";
      y.put = "curl -sf" + std::string(bench::kCurlTimed) + bench::kCurlNoExpect + "-X PUT " + auth +
              "-H 'Content-Type: application/json' --data-binary @" + file +
              " -o /dev/null '" + y.url + "'";
      y.get = "curl -sf" + std::string(bench::kCurlTimed) + auth + "-o /dev/null '" + y.url + "'";
      break;
    }
  }
  return y;
}

// The bytes the backend sends for a state.
std::string Body(Kind k, const state::State& s) {
  return k == kGCS ? *state::backends::GzipState(s) : state::EncodeState(s);
}

void BM_StorageServiceCurlPut(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  const state::State& s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1)));
  const std::string json = state::EncodeState(s);
  const std::string tag = "put" + std::to_string(st.range(1));
  const std::string file = bench::WriteBytes(Svc().dir / (std::string(kLabels[kind]) + tag), Body(kind, s));
  bench::TimeCurl(st, {YardFor(kind, tag, file).put}, json.size(), kLabels[kind]);
}

void BM_StorageServiceCurlGet(benchmark::State& st) {
  const auto kind = static_cast<Kind>(st.range(0));
  if (!Svc().Ready(kind)) return st.SkipWithError("no emulator");
  const state::State& s = bench::GeneratedStateOf(static_cast<std::size_t>(st.range(1)));
  const std::string json = state::EncodeState(s);
  const std::string tag = "get" + std::to_string(st.range(1));
  const std::string file = bench::WriteBytes(Svc().dir / (std::string(kLabels[kind]) + tag), Body(kind, s));
  const Yard y = YardFor(kind, tag, file);
  if (!bench::RunCommand(y.put)) return st.SkipWithError("curl failed");
  bench::TimeCurl(st, {y.get}, json.size(), kLabels[kind]);
}

void Kinds(benchmark::internal::Benchmark* b) {
  for (int kind : {kAzure, kGCS, kHosted}) {
    for (int mb : {1, 5}) b->Args({kind, mb});
  }
  bench::WithBest(b)->Unit(benchmark::kMillisecond);
}

void BM_StorageServiceEncoding(benchmark::State& st) {
  bench::TimeEncoding(st, static_cast<std::size_t>(st.range(0)), st.range(1) != 0);
}

void Shares(benchmark::internal::Benchmark* b) {
  bench::WithBest(b->Args({1, 0})->Args({5, 0})->Args({1, 1})->Args({5, 1}))->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StorageServiceSave)->Apply(Kinds)->UseRealTime();
BENCHMARK(BM_StorageServiceCurlPut)->Apply(Kinds)->UseManualTime();
BENCHMARK(BM_StorageServiceLoad)->Apply(Kinds)->UseManualTime();
BENCHMARK(BM_StorageServiceCurlGet)->Apply(Kinds)->UseManualTime();
BENCHMARK(BM_StorageServiceGzip)->Apply(Shares);
// The shared document encoding's share: encode (range 1: 0) or decode (1).
BENCHMARK(BM_StorageServiceEncoding)->Apply(Shares);

}  // namespace
}  // namespace quodra
