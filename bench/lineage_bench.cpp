// The lineage analysis of `scan lineage` on a generated state of N
// "postgres_table" resources (N = 500 and 5,000), where table i has foreign
// keys to table i-1 and to one earlier table chosen by a seeded generator:
// an acyclic graph with one source, a longest path of N ids and a number of
// simple paths that grows exponentially with N.
//
// The analysis runs on the loaded state (no file I/O), timed step by step,
// next to the yardstick measured in the same run: a plain topological sort
// (Kahn) of the same edges over adjacency lists built from their string
// ids. The two alternate run by run and each is judged by its fastest run.
// Goals: the whole analysis within 10x of the yardstick at both sizes, and
// the time per node at 5,000 within 2x of that at 500 (both on fastest runs).
//
//   build/bench/lineage_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/commands/lineage_analyzer.h"
#include "state/state.h"

namespace {

using namespace quodra;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of processor time this thread has used: unlike wall time, not
// stretched while other processes hold the processor.
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

state::State ChainState(int n, unsigned seed) {
  std::mt19937 rng(seed);
  state::State s;
  auto name = [](int i) { return "table_" + std::to_string(i); };
  for (int i = 0; i < n; ++i) {
    state::ResourceState r;
    r.Type = "postgres_table";
    r.Name = name(i);
    r.Provider = "postgres";
    r.Mode = "managed";
    state::ResourceInstance inst;
    inst.Status = "created";
    base::Value::List keys;
    if (i > 0) {
      keys.push_back(base::Value::Map{{"references_table", name(i - 1)}, {"columns", "prev_id"}});
      int earlier = static_cast<int>(rng() % static_cast<unsigned>(i));
      keys.push_back(base::Value::Map{{"references_table", name(earlier)}, {"columns", "ref_id"}});
    }
    inst.Attributes = base::Value::Map{{"foreign_keys", std::move(keys)},
                                       {"columns", base::Value::List{base::Value::Map{{"name", "id"}}}}};
    r.Instances.push_back(std::move(inst));
    s.Resources.push_back(std::move(r));
  }
  return s;
}

// Kahn's topological sort over adjacency lists built from the string ids;
// returns the number of vertices ordered.
std::size_t KahnYardstick(const std::vector<state::LineageEdge>& edges) {
  std::unordered_map<std::string, int> ids;
  ids.reserve(edges.size() * 2);
  std::vector<std::vector<int>> out;
  auto id = [&](const std::string& s) {
    auto [it, added] = ids.try_emplace(s, static_cast<int>(out.size()));
    if (added) out.emplace_back();
    return it->second;
  };
  for (const auto& e : edges) {
    int a = id(e.Source);
    int b = id(e.Target);
    out[a].push_back(b);
  }
  std::vector<int> in(out.size(), 0);
  for (const auto& adj : out) {
    for (int w : adj) ++in[w];
  }
  std::vector<int> queue;
  for (int v = 0; v < static_cast<int>(out.size()); ++v) {
    if (in[v] == 0) queue.push_back(v);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (int w : out[queue[head]]) {
      if (--in[w] == 0) queue.push_back(w);
    }
  }
  return queue.size();
}

struct Steps {
  double nodes = 0, edges = 0, categories = 0, cycles = 0, paths = 0, depth = 0, sorting = 0;
  double total() const { return nodes + edges + categories + cycles + paths + depth + sorting; }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 15;
  if (reps < 1) reps = 1;
  const int sizes[] = {500, 5000};
  double perNode[2] = {0, 0}, perNodeCPU[2] = {0, 0};
  bool ok = true;
  for (int k = 0; k < 2; ++k) {
    int n = sizes[k];
    state::State s = ChainState(n, 42);
    std::vector<Steps> runs;
    std::vector<double> totals, yardsticks, totalsCPU, yardsticksCPU;
    std::size_t pathLength = 0, edgeCount = 0, ordered = 0;
    // The two sides alternate, run by run, so that both meet the same load
    // and the same state of the heap; each side is judged by its fastest run.
    for (int r = 0; r < reps; ++r) {
      Steps st;
      cli::commands::LineageAnalyzer a({}, nullptr);
      double cpu = ThreadCPU();
      auto t = Clock::now();
      a.AddNodes(s);
      st.nodes = Since(t);
      t = Clock::now();
      a.AddEdges(s);
      st.edges = Since(t);
      t = Clock::now();
      a.categorizeNodes();
      st.categories = Since(t);
      t = Clock::now();
      a.detectCyclicDependencies();
      st.cycles = Since(t);
      t = Clock::now();
      a.findCriticalPaths();
      a.calculateStatistics();
      st.paths = Since(t);
      t = Clock::now();
      std::int64_t depth = a.calculateMaxDepth();
      st.depth = Since(t);
      t = Clock::now();
      auto result = a.TakeResult(depth);
      st.sorting = Since(t);
      totalsCPU.push_back(ThreadCPU() - cpu);
      runs.push_back(st);
      totals.push_back(st.total());
      pathLength = result.CriticalPaths.empty() ? 0 : result.CriticalPaths[0].size();
      edgeCount = result.Edges.size();

      cpu = ThreadCPU();
      t = Clock::now();
      ordered = KahnYardstick(result.Edges);
      yardsticks.push_back(Since(t));
      yardsticksCPU.push_back(ThreadCPU() - cpu);
    }
    auto best = [&](double Steps::*m) {
      std::vector<double> v;
      for (const auto& st : runs) v.push_back(st.*m);
      return Min(v) * 1e3;
    };
    double total = Min(totals), yard = Min(yardsticks);
    double totalCPU = Min(totalsCPU), yardCPU = Min(yardsticksCPU);
    perNode[k] = total / n;
    perNodeCPU[k] = totalCPU / n;
    std::printf("N=%d: %zu edges, critical path %zu ids, Kahn ordered %zu vertices\n", n,
                edgeCount, pathLength, ordered);
    std::printf("  steps (ms, fastest of %d): nodes %.3f, edges %.3f, categories %.3f, "
                "cycles %.3f, critical paths %.3f, depth %.3f, sorting %.3f\n",
                reps, best(&Steps::nodes), best(&Steps::edges), best(&Steps::categories),
                best(&Steps::cycles), best(&Steps::paths), best(&Steps::depth),
                best(&Steps::sorting));
    std::printf("  fastest runs: analysis %.3f ms, yardstick %.3f ms: %.2fx (goal <= 10x); "
                "%.2f us per node\n",
                total * 1e3, yard * 1e3, total / yard, perNode[k] * 1e6);
    std::printf("  fastest runs in processor time: analysis %.3f ms, yardstick %.3f ms: %.2fx\n",
                totalCPU * 1e3, yardCPU * 1e3, totalCPU / yardCPU);
    std::printf("  median runs: analysis %.3f ms, yardstick %.3f ms: %.2fx\n",
                Median(totals) * 1e3, Median(yardsticks) * 1e3,
                Median(totals) / Median(yardsticks));
    if (pathLength != static_cast<std::size_t>(n)) {
      std::printf("  WRONG: the critical path should hold %d ids\n", n);
      ok = false;
    }
  }
  std::printf("time per node at 5,000 is %.2fx that at 500 (goal <= 2x); in processor time %.2fx\n",
              perNode[1] / perNode[0], perNodeCPU[1] / perNodeCPU[0]);
  return ok ? 0 : 1;
}
