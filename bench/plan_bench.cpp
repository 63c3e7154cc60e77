// Planning a generated project against a stored state.
//
//   plan_bench [--runs R] [TABLES ...]   (defaults: 3 runs; 500 and 5000 tables)
//   plan_bench --write DIR [TABLES]      (default 5000 tables)
//   plan_bench --library DIR
//
// --write only writes the project for timing the `quodra plan` binary on it:
// DIR/main.qd (a `provider "sqlite"` block followed by every table) and the
// stored state as DIR/.quodra/terraform.tfstate, then stops.
// --library plans that written project once in this process, as the command
// does below its own work (PlanWithState on DIR/main.qd over the local
// backend at DIR/.quodra/terraform.tfstate, then the plan's JSON), and prints
// the seconds it took and the process's peak resident set in bytes, for
// bench/plan_command.sh to set beside the command's figures.
//
// Each project has TABLES tables of 20 columns and 2 indexes each, written
// 100 tables to a file, and a stored state (the local backend's file) that
// records every second table, most of them with a difference: a column of
// another type, a missing column, another nullability, or an index on other
// columns; a few recorded tables are no longer in the project. Planning
// therefore creates half the tables, alters most of the rest and drops a
// few.
//
// Every run is a fresh process (fork), so that no size's memory hides
// another's. In it, the phases run in the order of a plan and keep their
// results, as the plan command does:
//   hcl_parse   the yardstick: the project's files parsed as HCL, nothing more
//   desired     the desired state loaded from the files (parse included) and checked
//   state       the stored state loaded through the state manager
//   diff        the current state read from the stored objects, the
//               comparison, risk grading and ordering of the changes
//   render      the plan written as the plan file's JSON
//   whole       StateAwarePlanner's PlanWithState on the directory, then the
//               JSON: the command's own path, end to end
// Times are the best of the runs; peaks are the growth of the resident set
// during each phase (VmHWM after resetting it through /proc/self/clear_refs).
// The plug-in is an in-process stand-in that names itself and offers no
// introspection, as the real plug-in client does not either.
//
// Goals: the whole plan takes less than five times the HCL parse alone, and
// time per table at the largest size is within 1.1 times that at the
// smallest.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "log/run_log.h"
#include "plan/hcl_loader.h"
#include "plan/plan_json.h"
#include "plan/planner.h"
#include "plan/provider_adapter.h"
#include "plan/recorded_objects.h"
#include "plan/state_aware_planner.h"
#include "platform/hcl/file_cache.h"
#include "state/backends/local_backend.h"
#include "state/manager.h"

#include "proc_status.h"

using quodra::bench::StatusBytes;

namespace {

namespace fs = std::filesystem;
using namespace quodra;
using plan::ColumnState;
using plan::IndexState;
using plan::TableState;

constexpr int kColumns = 20;
constexpr int kTablesPerFile = 100;

// ---- the generated project ----

std::string TableName(int i) { return fmt::format("t_{:05}", i); }

// Table `i` exactly as the loader reads it from the generated text.
TableState GeneratedTable(int i) {
  static const char* const kTypes[] = {"bigint",  "integer", "text",  "varchar(255)",
                                       "numeric(12,2)", "boolean", "jsonb", "timestamptz"};
  TableState t;
  t.Name = TableName(i);
  t.Schema = "app";
  t.Managed = true;
  for (int c = 0; c < kColumns; ++c) {
    ColumnState col;
    col.Name = c == 0 ? "id" : fmt::format("c{:02}", c);
    col.DataType = c == 0 ? "bigserial" : kTypes[(i + c) % 8];
    col.IsPrimaryKey = c == 0;
    col.Nullable = c != 0 && (i + c) % 3 != 0;
    if (col.DataType == "timestamptz") col.DefaultValue = "now()";
    if (col.DataType == "numeric(12,2)") col.DefaultValue = "0";
    col.Position = c + 1;
    t.Columns[col.Name] = col;
  }
  for (const auto& columns : {plan::Strings{"c01"}, plan::Strings{"c02", "c03"}}) {
    IndexState idx;
    idx.Name = fmt::format("{}_{}", t.Name, fmt::join(columns, "_"));
    idx.Schema = t.Schema;
    idx.Table = t.Name;
    idx.Columns = columns;
    idx.Unique = columns.size() == 2;
    idx.Managed = true;
    t.Indexes[idx.Name] = idx;
  }
  return t;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string TableText(const TableState& t) {
  std::vector<const ColumnState*> columns;
  for (const auto& [name, c] : t.Columns) columns.push_back(&c);
  std::sort(columns.begin(), columns.end(),
            [](const ColumnState* a, const ColumnState* b) { return a->Position < b->Position; });
  std::string out = fmt::format("create \"postgres_table\" {} {{\n  schema = {}\n", Quoted(t.Name),
                                Quoted(t.Schema));
  for (const ColumnState* c : columns) {
    out += fmt::format("\n  column {} {{\n    type = {}\n", Quoted(c->Name), Quoted(c->DataType));
    if (c->IsPrimaryKey) {
      out += "    primary_key = true\n";
    } else if (!c->Nullable) {
      out += "    nullable = false\n";
    }
    if (c->DefaultValue) out += fmt::format("    default = {}\n", Quoted(*c->DefaultValue));
    out += "  }\n";
  }
  for (const auto& [name, idx] : t.Indexes) {
    std::vector<std::string> quoted;
    for (const auto& c : idx.Columns) quoted.push_back(Quoted(c));
    out += fmt::format("\n  index {} {{\n    columns = [{}]\n", Quoted(name), fmt::join(quoted, ", "));
    if (idx.Unique) out += "    unique = true\n";
    out += "  }\n";
  }
  return out + "}\n\n";
}

state::ResourceState Recorded(const char* type, const std::string& name, base::Value attributes) {
  state::ResourceState r;
  r.Type = type;
  r.Name = name;
  r.Provider = "postgres";
  r.Mode = "managed";
  r.Pattern = "create";
  r.QuodraManaged = true;
  state::ResourceInstance inst;
  inst.SchemaVersion = 1;
  inst.Attributes = attributes.as_map();
  inst.Status = "created";
  r.Instances.push_back(std::move(inst));
  return r;
}

// Every second table recorded, with a difference in three of four of them
// and an index on other columns in one of ten; one table in a hundred is
// recorded but no longer configured.
state::State StoredState(int tables) {
  state::State s;
  s.Version = 1;  // the one format version the local backend reads
  s.Serial = 12;
  s.Lineage = "bench-lineage";
  s.Quodra = "1.0.0";
  for (int i = 0; i < tables + tables / 100; ++i) {
    if (i < tables && i % 2 != 0) continue;
    TableState t = GeneratedTable(i);
    if (i >= tables) t.Name = fmt::format("gone_{:05}", i);
    switch ((i / 2) % 4) {
      case 0:
        t.Columns["c05"].DataType = t.Columns["c05"].DataType == "text" ? "integer" : "text";
        break;
      case 1:
        t.Columns.erase("c07");
        break;
      case 2:
        t.Columns["c04"].Nullable = !t.Columns["c04"].Nullable;
        break;
      default:
        break;
    }
    if (i % 10 == 0) t.Indexes.begin()->second.Columns = {"c09"};
    for (const auto& [name, idx] : t.Indexes) {
      s.Resources.push_back(Recorded(plan::kIndexResourceType, name, plan::ToValue(idx)));
    }
    t.Indexes.clear();
    s.Resources.push_back(Recorded(plan::kTableResourceType, t.Name, plan::ToValue(t)));
  }
  return s;
}

struct Project {
  fs::path dir;        // the configuration files
  fs::path statePath;  // the stored state
  std::vector<std::string> files;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "plan_bench: %s\n", what.c_str());
  return 1;
}

std::shared_ptr<state::backends::LocalBackend> Backend(const Project& p) {
  std::shared_ptr<state::backends::LocalBackend> backend = state::backends::NewLocalBackend();
  if (auto err = backend->Configure(base::Context::Background(), {{"path", p.statePath.string()}})) {
    std::exit(Fail(err.message()));
  }
  return backend;
}

Project Generate(int tables, const fs::path& root) {
  Project p;
  p.dir = root / "project";
  p.statePath = root / "quodra.qdstate";
  fs::create_directories(p.dir);
  for (int first = 0; first < tables; first += kTablesPerFile) {
    std::string text;
    for (int i = first; i < std::min(tables, first + kTablesPerFile); ++i) {
      text += TableText(GeneratedTable(i));
    }
    const fs::path file = p.dir / fmt::format("tables_{:05}.qd", first / kTablesPerFile);
    if (auto err = base::WriteFileAtomic(file.string(), text)) std::exit(Fail(err.message()));
    p.files.push_back(file.string());
  }
  if (auto err = Backend(p)->Save(base::Context::Background(), StoredState(tables))) {
    std::exit(Fail(err.message()));
  }
  return p;
}

// ---- one measured run (in a child process) ----

using Clock = std::chrono::steady_clock;


// Times one phase and the growth of the resident set while it runs.
class Phase {
 public:
  explicit Phase(std::map<std::string, double>& out, std::string name)
      : out_(out), name_(std::move(name)) {
    if (!quodra::bench::ResetPeak()) std::exit(Fail("cannot reset the peak"));
    base_ = StatusBytes("VmRSS");
    start_ = Clock::now();
  }
  ~Phase() {
    out_[name_ + "_s"] = std::chrono::duration<double>(Clock::now() - start_).count();
    out_[name_ + "_peak"] = static_cast<double>(StatusBytes("VmHWM") - base_);
  }

 private:
  std::map<std::string, double>& out_;
  std::string name_;
  long long base_ = 0;
  Clock::time_point start_;
};

// Names itself and offers no introspection, like the plug-in client.
class StandInPlugin final : public plan::UniversalProvider {
 public:
  base::Result<std::string> CallFunction(const base::Context&, std::string_view function,
                                         std::string_view) override {
    return base::Error::Format("function {} not provided", function);
  }
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override {
    rpc::ProviderSchema s;
    s.Name = "postgres";
    return std::optional<rpc::ProviderSchema>(s);
  }
};

template <typename T>
T Must(base::Result<T> r) {
  if (!r.ok()) std::exit(Fail(r.error().message()));
  return std::move(r).value();
}

std::map<std::string, double> Measure(const Project& p, int tables) {
  std::map<std::string, double> out;
  const auto ctx = base::Context::Background();
  std::ostringstream records;
  log::RunLogger logger(&records);
  {
    Phase phase(out, "hcl_parse");
    platform::hcl::Parser parser;
    for (const auto& f : p.files) {
      if (parser.ParseHCLFile(f).diags.HasErrors()) std::exit(Fail("parse failed: " + f));
    }
  }
  malloc_trim(0);

  plan::HCLLoader loader(logger);
  std::optional<plan::DatabaseState> desired;
  {
    Phase phase(out, "desired");
    desired = Must(loader.LoadDirectory(p.dir.string()));
    if (auto err = plan::ValidateDatabaseState(*desired)) std::exit(Fail(err.message()));
  }
  // The generated text must load back as generated (the recorded tables
  // that kept their definition are compared against it).
  if (static_cast<int>(desired->Tables.size()) != tables ||
      desired->Tables.at(TableName(6)) != GeneratedTable(6)) {
    std::exit(Fail("the generated project does not load as generated"));
  }

  state::DefaultManager manager(Backend(p));
  std::optional<state::State> stored;
  {
    Phase phase(out, "state");
    stored = Must(manager.GetState(ctx));
  }

  StandInPlugin plugin;
  std::optional<plan::Plan> plan;
  {
    Phase phase(out, "diff");
    const plan::DatabaseState current = Must(plan::CurrentStateFromStored(*stored, logger));
    plan::DefaultPlanner planner(std::make_shared<plan::ProviderAdapter>(plugin), logger);
    plan = Must(planner.GeneratePlan(*desired, current, plan::PlanOptions{}));
    plan->Changes = plan::OrderChanges(std::move(*plan->Changes));
  }
  out["changes"] = static_cast<double>(plan->Changes->size());
  std::string json;
  {
    Phase phase(out, "render");
    json = plan::EncodePlan(*plan);
  }
  out["plan_bytes"] = static_cast<double>(json.size());
  desired.reset();
  stored.reset();
  plan.reset();
  json.clear();
  json.shrink_to_fit();

  {
    Phase phase(out, "whole");
    auto planner = plan::NewStateAwarePlanner(plugin, manager, logger, loader);
    plan::Plan whole = Must(planner->PlanWithState(ctx, p.dir.string(), plan::PlanOptions{}));
    json = plan::EncodePlan(whole);
    if (whole.Changes->size() != static_cast<std::size_t>(out["changes"])) {
      std::exit(Fail("the whole plan differs from the phases' plan"));
    }
  }
  return out;
}

// Runs Measure in a child process and returns what it reported.
std::map<std::string, double> MeasureInChild(const Project& p, int tables) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(Fail("pipe failed"));
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(Fail("fork failed"));
  if (pid == 0) {
    ::close(fds[0]);
    std::string line;
    for (const auto& [key, value] : Measure(p, tables)) line += fmt::format("{} {}\n", key, value);
    const char* data = line.data();
    for (std::size_t left = line.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], data, left);
      if (n <= 0) ::_exit(1);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(Fail("a measured run failed"));
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string key;
  double value = 0;
  while (in >> key >> value) out[key] = value;
  return out;
}

double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

// The generated project as one file with a provider block, and its state
// where the plan command looks for it by default.
int WriteProject(const fs::path& dir, int tables) {
  const Project p = Generate(tables, dir / "generated");
  std::string text = "provider \"sqlite\" \"main\" {\n  database = \"bench.db\"\n}\n\n";
  for (const std::string& file : p.files) text += Must(base::ReadFile(file));
  if (auto err = base::WriteFileAtomic((dir / "main.qd").string(), text)) return Fail(err.message());
  fs::create_directories(dir / ".quodra");
  fs::copy_file(p.statePath, dir / ".quodra/terraform.tfstate", fs::copy_options::overwrite_existing);
  fs::remove_all(dir / "generated");
  std::printf("%s: %d tables, %.1f MiB\n", (dir / "main.qd").c_str(), tables, MiB(text.size()));
  return 0;
}

// The library-level figure of a written project: see --library above.
int PlanWrittenProject(const fs::path& dir) {
  std::ostringstream records;
  log::RunLogger logger(&records);
  plan::HCLLoader loader(logger);
  Project p;
  p.statePath = dir / ".quodra/terraform.tfstate";
  state::DefaultManager manager(Backend(p));
  StandInPlugin plugin;
  std::size_t changes = 0;
  // Timed like the "whole" phase: the plan and its JSON are freed inside.
  const auto start = Clock::now();
  {
    auto planner = plan::NewStateAwarePlanner(plugin, manager, logger, loader);
    plan::Plan whole =
        Must(planner->PlanWithState(base::Context::Background(), (dir / "main.qd").string(),
                                    plan::PlanOptions{}));
    const std::string json = plan::EncodePlan(whole);
    changes = whole.Changes->size();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.4f %lld %zu\n", seconds, StatusBytes("VmHWM"), changes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int> sizes;
  std::string writeDir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) {
      writeDir = argv[++i];
    } else if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      return PlanWrittenProject(argv[++i]);
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::atoi(argv[i]) > 0) {
      sizes.push_back(std::atoi(argv[i]));
    } else {
      return Fail("usage: plan_bench [--runs R] [TABLES ...]");
    }
  }
  if (!writeDir.empty()) return WriteProject(writeDir, sizes.empty() ? 5000 : sizes.front());
  if (sizes.empty()) sizes = {500, 5000};

  const char* phases[] = {"hcl_parse", "desired", "state", "diff", "render", "whole"};
  std::printf("%7s %8s", "tables", "changes");
  for (const char* ph : phases) std::printf(" %10s", (std::string(ph) + "_s").c_str());
  std::printf(" %11s\n", "whole/parse");
  std::vector<std::map<std::string, double>> results;
  const fs::path root = fs::temp_directory_path() / fmt::format("quodra-plan-bench-{}", ::getpid());
  for (int tables : sizes) {
    fs::remove_all(root);
    const Project project = Generate(tables, root);
    std::map<std::string, double> best;
    for (int r = 0; r < runs; ++r) {
      for (const auto& [key, value] : MeasureInChild(project, tables)) {
        const bool time = key.size() > 2 && key.compare(key.size() - 2, 2, "_s") == 0;
        auto [it, fresh] = best.emplace(key, value);
        if (!fresh && time) it->second = std::min(it->second, value);
      }
    }
    std::printf("%7d %8.0f", tables, best["changes"]);
    for (const char* ph : phases) std::printf(" %10.4f", best[std::string(ph) + "_s"]);
    std::printf(" %11.2f\n", best["whole_s"] / best["hcl_parse_s"]);
    results.push_back(best);
  }
  fs::remove_all(root);

  std::printf("\npeak growth of the resident set per phase (MiB), plan file size\n%7s", "tables");
  for (const char* ph : phases) std::printf(" %10s", ph);
  std::printf(" %10s\n", "plan_MiB");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::printf("%7d", sizes[i]);
    for (const char* ph : phases) std::printf(" %10.1f", MiB(results[i][std::string(ph) + "_peak"]));
    std::printf(" %10.1f\n", MiB(results[i]["plan_bytes"]));
  }

  bool met = true;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double ratio = results[i]["whole_s"] / results[i]["hcl_parse_s"];
    const bool ok = ratio < 5;
    met = met && ok;
    std::printf("\n%d tables: whole plan %.2fx the HCL parse (goal < 5x): %s", sizes[i], ratio,
                ok ? "met" : "NOT met");
  }
  if (sizes.size() > 1) {
    const auto perTable = [&](std::size_t i) { return results[i]["whole_s"] / sizes[i]; };
    const double growth = perTable(sizes.size() - 1) / perTable(0);
    const bool ok = growth < 1.1;
    met = met && ok;
    std::printf("\ntime per table at %d tables is %.2fx that at %d (goal < 1.1): %s",
                sizes.back(), growth, sizes.front(), ok ? "met" : "NOT met");
  }
  std::printf("\n");
  return met ? 0 : 2;
}
