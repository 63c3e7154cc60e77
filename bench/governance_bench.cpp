// Governance drift detection and dependency analysis at scale.
//
//   governance_bench [--runs R] [drift] [impact] [chain]
//
// Runs the sections named (all of them when none is), R runs each (default
// 3); each figure is the best of the runs. The heap is set up as the quodra
// executable sets it before a command.
//
// Drift: a governance document of 10,000 data objects (20 columns and five
// tags each) and 10,000 implementations, and a stored copy in which 10% of
// them differ. The measured road is the governance wrapper's over a local
// backend: the current document read from its file, then DetectDrift (the
// stored document loaded from beside the state file, serialised with
// snapshots and content hashes, read back, each current record hashed and
// compared). The yardstick, in the same run, is governance_yardstick.py: it
// loads the current document with Python's json module and hashes every
// record with SHA-256 over json.dumps(record without its top-level times,
// sort_keys=True, separators=(",", ":")); it times itself, so interpreter
// start-up is left out. Goal: at least 3x faster than the yardstick.
//
// Impact analysis: GetImpactAnalysis from a root over random graphs of
// 10,000 nodes / 30,000 edges and 100,000 nodes / 300,000 edges in which
// every node is reachable from the root. The stand-in backend hands each
// run a copy made before the clock starts, so the times are the analyzer's
// (freeing the graph it was handed included). Wall time, processor time and
// page faults are reported per size. Goal: time per edge at 100,000 within
// 1.5x that at 10,000.
//
// Chain limit: GetDependencyChain over 40 layers of two nodes each, every
// node leading to both nodes of the next layer (2^40 paths); the walk stops
// at its entry limit.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/graph_backend.h"
#include "base/file.h"
#include "cli/heap_setup.h"
#include "state/backends/local_backend.h"
#include "state/dependency_graph_analyzer.h"
#include "state/governance_backend.h"
#include "state/governance_state.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#ifndef QUODRA_BENCH_SOURCE_DIR
#define QUODRA_BENCH_SOURCE_DIR "bench"
#endif

namespace {

namespace fs = std::filesystem;
namespace st = quodra::state;
using Clock = std::chrono::steady_clock;
const quodra::base::Context kCtx = quodra::base::Context::Background();

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void Check(const quodra::base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Wall time, processor time (user and system, all threads) and page faults
// of the process; the difference of two readings measures what lay between.
struct Sample {
  double wall = 1e9;
  double cpu = 1e9;
  long faults = LONG_MAX;

  static Sample Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {std::chrono::duration<double>(Clock::now().time_since_epoch()).count(),
            static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9,
            usage.ru_minflt + usage.ru_majflt};
  }
  Sample operator-(const Sample& from) const {
    return {wall - from.wall, cpu - from.cpu, faults - from.faults};
  }
  // Keeps the least of each figure (each is judged by its best run).
  void KeepBest(const Sample& run) {
    wall = std::min(wall, run.wall);
    cpu = std::min(cpu, run.cpu);
    faults = std::min(faults, run.faults);
  }
};

st::GovernanceState MakeDocument(int count) {
  st::GovernanceState s = st::NewGovernanceState();
  const auto t = quodra::base::Time::FromUnix(1700000000);
  for (int i = 0; i < count; ++i) {
    auto d = std::make_shared<st::DataObjectState>();
    d->Name = fmt::format("object_{}", i);
    d->Classification = i % 7 == 0 ? "PII" : "internal";
    d->Description = fmt::format("Data object number {} <generated> & kept", i);
    d->Owner = "data-team";
    d->Compliance = std::vector<std::string>{"GDPR", "SOC2"};
    d->Tags = std::map<std::string, std::string>{{"team", "crm"},
                                                 {"env", "prod"},
                                                 {"tier", std::to_string(i % 3)},
                                                 {"cost_center", "cc-42"},
                                                 {"domain", "sales"}};
    d->Columns.emplace();
    for (int c = 0; c < 20; ++c) {
      st::DataObjectColumn col;
      col.Name = fmt::format("column_{}", c);
      col.Type = c % 3 == 0 ? "varchar(255)" : (c % 3 == 1 ? "integer" : "numeric(12,2)");
      col.Description = fmt::format("Column {} of object {}", c, i);
      col.PrimaryKey = c == 0;
      col.Nullable = c != 0;
      col.Sensitivity = c % 5 == 0 ? "high" : "low";
      if (c % 4 == 0) col.Default = "0";
      col.Constraints = std::vector<std::string>{"not_empty"};
      d->Columns->push_back(std::move(col));
    }
    d->Encryption = st::EncryptionConfig{true, "AES-256-GCM", 256};
    d->Lifecycle = st::LifecycleConfig{"7y", "1y", "delete"};
    d->CreatedAt = d->UpdatedAt = t;
    d->Status = "active";
    (*s.DataObjects)[d->Name] = d;

    auto impl = std::make_shared<st::ImplementationState>();
    impl->Name = fmt::format("impl_{}", i);
    impl->DataObject = d->Name;
    impl->TargetProvider = "postgres";
    impl->ResourceName = fmt::format("table_{}", i);
    impl->SchemaName = "public";
    impl->Status = "deployed";
    impl->Options = quodra::base::Value::Map{{"fillfactor", quodra::base::Value(0.9)},
                                             {"partitions", quodra::base::Value(i % 16)},
                                             {"unlogged", quodra::base::Value(false)}};
    impl->CreatedAt = impl->UpdatedAt = t;
    impl->DeploymentInfo = st::DeploymentInfo{t, "1.2.3", "postgres", "eu-west-1"};
    (*s.Implementations)[impl->Name] = impl;
  }
  return s;
}

// The document with 10% of its records changed, as fresh records.
st::GovernanceState Drifted(const st::GovernanceState& s) {
  st::GovernanceState out = s;
  out.DataObjects.emplace(*s.DataObjects);
  out.Implementations.emplace(*s.Implementations);
  int i = 0;
  for (auto& [name, d] : *out.DataObjects) {
    if (i++ % 10 != 0) continue;
    d = std::make_shared<st::DataObjectState>(*d);
    d->Description += " (changed)";
  }
  i = 0;
  for (auto& [name, impl] : *out.Implementations) {
    if (i++ % 10 != 0) continue;
    impl = std::make_shared<st::ImplementationState>(*impl);
    impl->Status = "drifted";
  }
  return out;
}

double RunYardstick(const std::string& docPath) {
  const std::string script = std::string(QUODRA_BENCH_SOURCE_DIR) + "/governance_yardstick.py";
  const std::string cmd = fmt::format("python3 '{}' '{}'", script, docPath);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Check(quodra::base::Error::New("popen failed"), "yardstick");
  char buf[256] = {0};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  if (::pclose(p) != 0 || !read) Check(quodra::base::Error::New("python3 failed"), "yardstick");
  return std::atof(buf);
}

st::ResourceGraph RandomGraph(int nodes, int edges, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  st::ResourceGraph g;
  g.Nodes.reserve(nodes);
  for (int i = 0; i < nodes; ++i) g.Nodes.push_back({.ID = fmt::format("provider.type.node_{}", i)});
  g.Edges.reserve(edges);
  // A spanning tree from node 0, then random edges.
  for (int i = 1; i < nodes; ++i) {
    g.Edges.push_back({.From = g.Nodes[rng() % i].ID, .To = g.Nodes[i].ID});
  }
  while (static_cast<int>(g.Edges.size()) < edges) {
    g.Edges.push_back({.From = g.Nodes[rng() % nodes].ID, .To = g.Nodes[rng() % nodes].ID});
  }
  return g;
}

void RunDrift(const fs::path& dir, int runs) {
  const st::GovernanceState current = MakeDocument(10000);
  const st::GovernanceState stored = Drifted(current);
  const std::string currentPath = (dir / "current.json").string();
  Check(quodra::base::WriteFileAtomic(currentPath, *current.Serialize()), "write current");
  auto local = std::make_shared<st::backends::LocalBackend>();
  Check(local->Configure(kCtx, {{"path", quodra::base::Value((dir / "state.json").string())}}),
        "configure");
  st::governanceBackendWrapper wrapper(local, st::kGovernanceStateKey);
  Check(wrapper.SaveGovernanceState(kCtx, stored), "save stored");
  std::printf("document: %.1f MB, %lld resources\n",
              static_cast<double>(fs::file_size(currentPath)) / 1e6,
              static_cast<long long>(current.GetResourceCount()));

  double ours = 1e9, detectorOnly = 1e9, yardstick = 1e9;
  std::int64_t drifted = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto text = quodra::base::ReadFile(currentPath);
    auto doc = st::DeserializeGovernanceState(*text);
    auto result = wrapper.DetectDrift(kCtx, *doc);
    if (!result.ok()) Check(result.error(), "drift");
    ours = std::min(ours, Seconds(t0));
    drifted = result->DriftedResources;

    // The road's steps one by one.
    const st::ResourceSerializer ser = st::NewResourceSerializer();
    t0 = Clock::now();
    auto loaded = wrapper.LoadGovernanceState(kCtx);
    const double load = Seconds(t0);
    t0 = Clock::now();
    auto bytes = ser.SerializeWithOptions(*loaded, st::DefaultSerializationOptions());
    const double serialize = Seconds(t0);
    t0 = Clock::now();
    auto back = ser.DeserializeEnhanced(*bytes);
    const double readBack = Seconds(t0);
    t0 = Clock::now();
    auto only = st::NewDriftDetector().DetectDrift(kCtx, *doc, *back);
    detectorOnly = std::min(detectorOnly, Seconds(t0));
    std::printf("  steps: load stored %.3f s, serialize %.3f s (%.1f MB), read back %.3f s, "
                "detect %.3f s\n",
                load, serialize, static_cast<double>(bytes->size()) / 1e6, readBack,
                Seconds(t0));

    yardstick = std::min(yardstick, RunYardstick(currentPath));
  }
  std::printf("drift: %lld drifted; ours %.3f s (detector alone %.3f s); yardstick %.3f s; "
              "%.2fx faster (goal 3x)\n",
              static_cast<long long>(drifted), ours, detectorOnly, yardstick, yardstick / ours);
}

// The sizes take turns run by run, so load on the machine falls on both
// alike, and each size's first run is as cold as the other's.
void RunImpact(int runs) {
  const int sizes[2] = {10000, 100000};
  std::vector<std::unique_ptr<quodra::testing::GraphBackend>> backends;
  for (int k = 0; k < 2; ++k) {
    backends.push_back(std::make_unique<quodra::testing::GraphBackend>(
        RandomGraph(sizes[k], 3 * sizes[k], 42 + k)));
  }
  Sample best[2];
  std::size_t reached[2] = {0, 0};
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      quodra::testing::GraphBackend& backend = *backends[k];
      const auto analyzer = st::NewDependencyGraphAnalyzer(&backend);
      backend.HandOverOnce(std::move(*backend.GetResourceGraph(kCtx)));
      const Sample before = Sample::Now();
      auto impact = analyzer.GetImpactAnalysis(kCtx, "provider.type.node_0", "delete");
      best[k].KeepBest(Sample::Now() - before);
      if (!impact.ok()) Check(impact.error(), "impact");
      reached[k] = impact->DirectImpacts.size() + impact->IndirectImpacts.size();
    }
  }
  double perEdge[2], perEdgeCPU[2];
  for (int k = 0; k < 2; ++k) {
    const double edges = 3.0 * sizes[k];
    perEdge[k] = best[k].wall / edges;
    perEdgeCPU[k] = best[k].cpu / edges;
    std::printf("impact: %d nodes, %d edges, %zu entries: wall %.2f ms (%.1f ns per edge), "
                "processor %.2f ms (%.1f ns per edge), page faults %ld\n",
                sizes[k], 3 * sizes[k], reached[k], best[k].wall * 1e3, perEdge[k] * 1e9,
                best[k].cpu * 1e3, perEdgeCPU[k] * 1e9, best[k].faults);
  }
  std::printf("impact: time per edge at 100,000 is %.2fx that at 10,000 (goal <= 1.5x); "
              "processor time %.2fx\n",
              perEdge[1] / perEdge[0], perEdgeCPU[1] / perEdgeCPU[0]);
}

void RunChain(int runs) {
  st::ResourceGraph layers;
  layers.Nodes.push_back({.ID = "root"});
  std::vector<std::string> prev{"root"};
  for (int layer = 0; layer < 40; ++layer) {
    std::vector<std::string> cur{fmt::format("a{}", layer), fmt::format("b{}", layer)};
    for (const auto& id : cur) layers.Nodes.push_back({.ID = id});
    for (const auto& from : prev) {
      for (const auto& to : cur) layers.Edges.push_back({.From = from, .To = to});
    }
    prev = cur;
  }
  quodra::testing::GraphBackend chainBackend(layers);
  double chainBest = 1e9;
  bool truncated = false;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto chain = st::NewDependencyGraphAnalyzer(&chainBackend).GetDependencyChain(kCtx, "root");
    chainBest = std::min(chainBest, Seconds(t0));
    truncated = chain->Truncated;
  }
  std::printf("chain: 2^40 paths, stopped at %zu entries (truncated: %s) in %.4f s\n",
              st::kMaxChainEntries, truncated ? "true" : "false", chainBest);
}

}  // namespace

int main(int argc, char** argv) {
  // The analyses run with the heap set up as the quodra executable sets it
  // before a command.
  quodra::cli::PrepareHeap();
  int runs = 3;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "drift" || arg == "impact" || arg == "chain") {
      sections.push_back(arg);
    } else {
      std::fprintf(stderr, "usage: governance_bench [--runs R] [drift] [impact] [chain]\n");
      return 2;
    }
  }
  auto wanted = [&](const char* name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  const fs::path dir = fs::temp_directory_path() / fmt::format("governance_bench_{}", ::getpid());
  fs::create_directories(dir);
  if (wanted("drift")) RunDrift(dir, runs);
  if (wanted("impact")) RunImpact(runs);
  if (wanted("chain")) RunChain(runs);
  fs::remove_all(dir);
  return 0;
}
