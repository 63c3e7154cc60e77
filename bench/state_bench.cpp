// Load and save of state documents with 1,000, 10,000 and 100,000 resources.
//
//   state_bench [benchmark flags]      decode/encode throughput (Google Benchmark)
//   state_bench compare [RUNS] [DIR]   the whole comparison as a table (RUNS: 5)
//   state_bench generate N FILE        writes a generated document as the local backend does
//   state_bench load FILE              one load through the local backend, in this process
//   state_bench save FILE DIR          loads FILE, then serialises it and saves it into DIR
//   state_bench noop                   does nothing (this program's start-up cost)
//
// Each load and save runs in a process of its own, so that the peak resident
// memory of one size never hides another's. The peak is read from VmHWM after
// resetting it through /proc/self/clear_refs, relative to the resident size
// just before the measured step. The yardstick is Python's json.load of the
// same file, timed as a whole process with Python's start-up time subtracted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/time.h"
#include "state/backends/local_backend.h"
#include "state/state_json.h"

#include "proc_status.h"

using quodra::bench::StatusBytes;

// Passed to posix_spawnp so each child inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quodra::base::Time;
using quodra::base::Value;
using quodra::state::ResourceInstance;
using quodra::state::ResourceState;
using quodra::state::State;
using quodra::state::ValueMap;

// The sizes the comparison walks through; the Google Benchmark registrations below list the same
// three values as arguments of their own.
const int kSizes[] = {1000, 10000, 100000};

// ---- generated documents ----

class Gen {
 public:
  // A fixed seed gives the same sequence of draws, so one build generates the same document for
  // the same seed every time.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Draws from 1 to 100, so Chance(0) is never true and Chance(100) always is.
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <typename T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    // N is deduced from the array type, so any fixed-size array can be passed and each element is
    // equally likely.
    return items[Int(0, static_cast<int>(N) - 1)];
  }
  // Prose of about `length` bytes with characters that need escaping or
  // are outside ASCII, as comments and view bodies have.
  std::string Text(std::size_t length) {
    static const char* const kWords[] = {
        "orders", "placed", "by", "customers", "<internal>", "&", "\"paid\"", "refunds",
        "café",   "straße", "日本", "rows",     "kept",       "for", "audit\n", "tab\there",
        "7",      "years",  "—",    "see",      "ticket",     "#4821"};
    std::string out;
    // Appends whole words until the length is reached, so the result can exceed `length` by up to
    // one word and a space; the length counts bytes, and several words are multi-byte UTF-8.
    while (out.size() < length) {
      if (!out.empty()) out += ' ';
      out += Pick(kWords);
    }
    return out;
  }
  Time At(std::int64_t base) {
    // A second within 30 days after `base`, plus random nanoseconds.
    Time t = Time::FromUnix(base + Int(0, 86400 * 30), Int(0, 999999999));
    // About half the times carry a zero offset and the rest an offset of 7200 seconds, so both
    // forms get encoded.
    t.offsetSeconds = Chance(50) ? 0 : 7200;
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

constexpr std::int64_t kEpoch = 1709287200;  // 2024-03-01T10:00:00Z

Value::List Columns(Gen& g) {
  static const char* const kTypes[] = {"bigint",    "integer", "text",    "varchar(255)",
                                       "numeric(12,2)", "boolean", "jsonb",
                                       "timestamp with time zone"};
  Value::List cols;
  // Three to ten columns; column 0 is always "id", the primary key, and never nullable.
  const int n = g.Int(3, 10);
  for (int c = 0; c < n; ++c) {
    ValueMap col{{"name", c == 0 ? std::string("id") : "col_" + std::to_string(c)},
                 {"type", std::string(g.Pick(kTypes))},
                 {"nullable", c != 0 && g.Chance(60)},
                 {"primary_key", c == 0},
                 {"default", g.Chance(30) ? Value("now()") : Value(nullptr)}};
    if (g.Chance(25)) col["comment"] = g.Text(40);
    cols.emplace_back(std::move(col));
  }
  return cols;
}

ValueMap Attributes(Gen& g, const std::string& type, const std::string& name) {
  static const char* const kSchemas[] = {"public", "sales", "billing", "analytics"};
  ValueMap a{{"name", name}, {"schema", std::string(g.Pick(kSchemas))}, {"owner", "app_owner"}};
  // Roles and masking policies return early, without the tags and long comment added at the end;
  // views and all other types fall through to them.
  if (type == "postgres_role") {
    a["login"] = g.Chance(50);
    a["connection_limit"] = g.Int(-1, 100);
    Value::List grants;
    for (int i = g.Int(1, 4); i > 0; --i) {
      grants.emplace_back(ValueMap{{"privilege", "SELECT"},
                                   {"on", "sales.orders_" + std::to_string(g.Int(0, 999))},
                                   {"with_grant_option", false}});
    }
    a["grants"] = std::move(grants);
    return a;
  }
  if (type == "snowflake_masking_policy") {
    a["signature"] = ValueMap{{"val", "VARCHAR"}};
    a["return_type"] = "VARCHAR";
    a["body"] = "CASE WHEN current_role() IN ('ANALYST') THEN val ELSE '***' END -- " +
                g.Text(static_cast<std::size_t>(g.Int(100, 400)));
    return a;
  }
  if (type == "postgres_view") {
    a["definition"] = "SELECT o.id, o.total FROM sales.orders o WHERE o.note <> '" +
                      g.Text(static_cast<std::size_t>(g.Int(200, 1500))) + "'";
    a["materialized"] = g.Chance(20);
  } else {
    a["columns"] = Columns(g);
    Value::List indexes;
    for (int i = g.Int(0, 2); i > 0; --i) {
      indexes.emplace_back(ValueMap{{"name", name + "_idx_" + std::to_string(i)},
                                    {"columns", Value::List{"col_1", "id"}},
                                    {"unique", g.Chance(30)},
                                    {"method", "btree"}});
    }
    a["indexes"] = std::move(indexes);
    a["options"] = ValueMap{{"fillfactor", 90},
                            {"autovacuum", ValueMap{{"enabled", true},
                                                    {"vacuum_scale_factor", 0.2},
                                                    {"analyze_threshold", g.Int(50, 500)}}}};
    a["row_estimate"] = g.Int(0, 50000000);
    // Multiplying by 1.5 makes a double, so size_bytes is a floating-point value, e.g. 8193 × 1.5
    // = 12289.5.
    a["size_bytes"] = g.Int(8192, 1 << 30) * 1.5;
  }
  a["tags"] = ValueMap{{"team", "team-" + std::to_string(g.Int(1, 40))},
                       {"cost_center", "cc-" + std::to_string(g.Int(1000, 9999))},
                       {"pii", g.Chance(20) ? "true" : "false"}};
  // Every eighth object carries a long description.
  if (g.Chance(12)) a["comment"] = g.Text(static_cast<std::size_t>(g.Int(500, 3000)));
  return a;
}

State GenerateState(int resources) {
  // Repeated entries weight the pick: postgres_table is 5 of 10 entries (about half the
  // resources), mysql_table 2, and the other three types 1 each.
  static const char* const kTypes[] = {"postgres_table", "postgres_table", "postgres_table",
                                       "postgres_table", "postgres_table", "postgres_view",
                                       "mysql_table",    "mysql_table",    "postgres_role",
                                       "snowflake_masking_policy"};
  // Seeding with the resource count makes each size a fixed document, and different sizes differ.
  Gen g(static_cast<std::uint64_t>(resources));
  State s;
  s.Version = 1;
  s.Serial = 42;
  s.Lineage = "3f1c9a2e-7b4d-4e8a-9c61-0d2b5e7f8a90";
  s.Quodra = "0.1.0";
  s.Backend = {"local", ValueMap{{"path", "quodra.qdstate"}, {"backup_count", 10}}};
  s.CreatedAt = g.At(kEpoch);
  s.UpdatedAt = g.At(kEpoch);
  s.Metadata = {{"workspace", "default"}, {"project", "warehouse"}, {"environment", "production"}};
  s.Resources.reserve(static_cast<std::size_t>(resources));
  for (int i = 0; i < resources; ++i) {
    ResourceState r;
    r.Type = g.Pick(kTypes);
    r.Name = "object_" + std::to_string(i);
    // The provider is the text before the first underscore, e.g. "snowflake_masking_policy" gives
    // "snowflake".
    r.Provider = r.Type.substr(0, r.Type.find('_'));
    // About one resource in ten is discovered: data mode, the "discover" pattern, and not managed.
    const bool discovered = g.Chance(10);
    r.Mode = discovered ? "data" : "managed";
    r.Pattern = discovered ? "discover" : "create";
    r.QuodraManaged = !discovered;
    ResourceInstance inst;
    inst.SchemaVersion = 1;
    inst.Attributes = Attributes(g, r.Type, r.Name);
    inst.Status = discovered ? "discovered" : "created";
    inst.CreatedAt = g.At(kEpoch);
    inst.UpdatedAt = g.At(kEpoch + 86400 * 30);
    inst.Pattern = r.Pattern;
    if (discovered) {
      inst.DiscoveredAt = g.At(kEpoch);
      inst.AccessLevel = "accessible";
      r.DiscoverReference = {{"discovered_at", "2024-03-02T08:15:00Z"}, {"access_level", "read"}};
      r.LastDiscoveryCheck = g.At(kEpoch + 86400 * 60);
      r.DiscoveryStatus = "exists";
    }
    if (g.Chance(30)) {
      inst.LastValidatedAt = g.At(kEpoch + 86400 * 60);
      inst.ValidationStatus = "valid";
      inst.HealthStatus = "healthy";
    }
    if (g.Chance(50)) inst.Private = {{"provider_version", "1.4.2"}, {"oid", g.Int(16384, 9999999)}};
    r.Instances.push_back(std::move(inst));
    // The first resource has no earlier one to depend on; each later one gets zero to three
    // dependencies on earlier resources, so dependencies point only backwards, and the same one
    // may be drawn twice.
    for (int d = i == 0 ? 0 : g.Int(0, 3); d > 0; --d) {
      r.Dependencies.push_back(s.Resources[static_cast<std::size_t>(g.Int(0, i - 1))].Address());
    }
    // Only managed resources get a lifecycle policy.
    if (!discovered && g.Chance(20)) {
      r.LifecyclePolicy = {{"prevent_destroy", true}, {"ignore_changes", Value::List{"comment"}}};
    }
    if (g.Chance(10)) r.Metadata = {{"source_file", "schemas/sales.qd"}, {"line", g.Int(1, 900)}};
    s.Resources.push_back(std::move(r));
  }
  // Five outputs; only output_0 gets its boolean field set, and only output_1 a non-empty last
  // field.
  for (int i = 0; i < 5; ++i) {
    s.Outputs["output_" + std::to_string(i)] = {Value("value " + std::to_string(i)), "string",
                                                i == 0, i == 1 ? "the primary endpoint" : ""};
  }
  return s;
}

// ---- Google Benchmark: decode and encode in memory ----

const std::string& DocumentText(int resources) {
  // Holds one encoded document per size for the whole process; an empty string marks a size not
  // yet generated.
  static std::map<int, std::string> cache;
  auto& text = cache[resources];
  // Encoded with the same second argument as Generate, so the in-memory benchmarks work on the
  // same text the comparison writes to files.
  if (text.empty()) text = quodra::state::EncodeState(GenerateState(resources), 2);
  return text;
}

void BM_DecodeState(benchmark::State& st) {
  // The range argument is the resource count from the Arg(...) registration.
  const std::string& text = DocumentText(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto s = quodra::state::DecodeState(text);
    if (!s.ok()) {
      st.SkipWithError(s.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  // Every iteration decodes the same text, so bytes processed is the iteration count times its
  // size.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeState)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EncodeState(benchmark::State& st) {
  // Decoding happens once, outside the timed loop, so encoding runs on a State shaped as after a
  // load.
  auto s = quodra::state::DecodeState(DocumentText(static_cast<int>(st.range(0))));
  if (!s.ok()) {
    st.SkipWithError(s.error().message().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = quodra::state::EncodeState(*s, 2);
    // Sums the produced sizes over all iterations rather than assuming each encode has the input's
    // length.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeState)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- single measurements, one per process ----

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}


// Returns freed heap to the system and restarts the peak at the current
// resident size; the resident size from which the next peak counts.
long long StartPeak() {
  // Handing freed heap back first lowers the resident size, so memory freed by earlier steps does
  // not count in the baseline; writing "5" to clear_refs resets the peak (VmHWM) to the current
  // resident size.
  malloc_trim(0);
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  // Without the reset the peak would still include earlier steps, so the measurement is abandoned
  // with exit code 1.
  if (fd < 0 || ::write(fd, "5", 1) != 1) {
    std::fprintf(stderr, "state_bench: cannot reset the peak (/proc/self/clear_refs)\n");
    std::exit(1);
  }
  ::close(fd);
  // The returned value is the baseline that callers subtract from their later readings.
  return StatusBytes("VmRSS");
}

// Prints a child's result line from a stack buffer, for the reason
// StatusBytes gives: stdio would allocate its buffer on the first printf,
// and after the document was freed that allocation would make malloc merge
// every freed chunk (work a process that exits next never does) inside the
// measured process time.
template <typename... Args>
void PrintResult(const char* format, Args... args) {
  char line[512];
  // snprintf returns the untruncated length, so the write is capped at 511 bytes; e.g. a 600-byte
  // result writes only its first 511.
  const int n = std::snprintf(line, sizeof line, format, args...);
  // A failed write exits with 1, so the parent sees the run fail instead of parsing partial
  // output.
  if (n > 0 && ::write(STDOUT_FILENO, line, std::min<std::size_t>(n, sizeof line - 1)) < 0) {
    std::exit(1);
  }
}

// Returns the exit code so callers can write `return Fail(...)`, and RunChild can pass it to
// std::exit.
int Fail(const std::string& what) {
  std::fprintf(stderr, "state_bench: %s\n", what.c_str());
  return 1;
}

// Configures a local backend with only a path; on error it fills `err` and returns null.
std::unique_ptr<quodra::state::backends::LocalBackend> BackendFor(const std::string& path,
                                                                  std::string& err) {
  auto b = quodra::state::backends::NewLocalBackend();
  if (auto e = b->Configure(quodra::base::Context::Background(), {{"path", path}})) {
    err = e.message();
    return nullptr;
  }
  return b;
}

int Generate(int resources, const std::string& path) {
  const std::string text = quodra::state::EncodeState(GenerateState(resources), 2);
  // Prints the byte count as bytes=N, which Compare reads back as the file's size.
  if (auto err = quodra::base::WriteFileAtomic(path, text)) return Fail(err.message());
  std::printf("bytes=%zu\n", text.size());
  return 0;
}

int Load(const std::string& path) {
  std::string err;
  auto backend = BackendFor(path, err);
  if (!backend) return Fail(err);
  const auto ctx = quodra::base::Context::Background();
  // The baseline is taken after the backend is configured, so its set-up is not counted.
  const long long base = StartPeak();
  auto t = Clock::now();
  // Held in an optional so the document can be destroyed at a chosen point and the free timed on
  // its own.
  std::optional<quodra::base::Result<State>> state(backend->Load(ctx));
  const double loadSeconds = Since(t);
  // On failure this returns before the free, so no result line is printed.
  if (!state->ok()) return Fail(state->error().message());
  const std::size_t resources = (*state)->Resources.size();
  // Read while the document is still alive: the resident memory the loaded document keeps.
  const long long held = StatusBytes("VmRSS") - base;
  t = Clock::now();
  state.reset();
  const double freeSeconds = Since(t);
  // VmHWM is a high-water mark, so reading it after the free still gives the peak of the load.
  PrintResult("resources=%zu load_s=%.6f free_s=%.6f peak=%lld held=%lld\n", resources,
              loadSeconds, freeSeconds, StatusBytes("VmHWM") - base, held);
  return 0;
}

int Save(const std::string& path, const std::string& dir) {
  std::string err;
  auto source = BackendFor(path, err);
  if (!source) return Fail(err);
  const auto ctx = quodra::base::Context::Background();
  // Loading is outside both measured phases; only encoding and saving are timed.
  auto state = source->Load(ctx);
  if (!state.ok()) return Fail(state.error().message());

  long long base = StartPeak();
  auto t = Clock::now();
  // Only the size is kept; the encoded text is freed at the end of this statement, after it has
  // already counted toward the peak.
  std::size_t bytes = quodra::state::EncodeState(*state, 2).size();
  const double encodeSeconds = Since(t);
  const long long encodePeak = StatusBytes("VmHWM") - base;

  const std::string target = (fs::path(dir) / "saved.qdstate").string();
  // A second backend pointed at DIR/saved.qdstate, configured before the baseline so its set-up is
  // not counted.
  auto sink = BackendFor(target, err);
  if (!sink) return Fail(err);
  // A fresh baseline, so the save's peak does not include the encode phase.
  base = StartPeak();
  t = Clock::now();
  if (auto e = sink->Save(ctx, *state)) return Fail(e.message());
  const double saveSeconds = Since(t);
  const long long savePeak = StatusBytes("VmHWM") - base;
  // The saved file must have the encoded size, a check that the save wrote a document of the same
  // length.
  if (fs::file_size(target) != bytes) return Fail("saved file has an unexpected size");
  // Removed so each run starts without a saved file.
  fs::remove(target);
  PrintResult("bytes=%zu encode_s=%.6f encode_peak=%lld save_s=%.6f save_peak=%lld\n", bytes,
              encodeSeconds, encodePeak, saveSeconds, savePeak);
  return 0;
}

// ---- the comparison ----

struct Run {
  double seconds = 0;
  long long maxRssBytes = 0;
  // Each value is parsed with atof, so counts and byte sizes are stored as doubles too.
  std::map<std::string, double> fields;  // "key=value" pairs the child printed
};

// Where the children's standard error goes (the backend logs its
// configuration there); shown when a child fails.
std::string childErrors;

// Runs `argv` (found through PATH) to completion, collecting its standard
// output; a failed start or a non-zero exit ends the comparison.
Run RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; the strings in `argv` outlive the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives it the write end as
  // stdout, and dup2's copy is not close-on-exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(Fail("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Truncated for every child, so the file holds only the latest child's standard error.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, childErrors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The clock starts before the spawn, so the wall time includes process creation and exit, as the
  // start-up runs do.
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::exit(Fail("cannot start " + argv[0]));
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading everything before waiting keeps a child from blocking on a full pipe; EINTR is
  // retried, and any other error stops the reading.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 also returns the child's resource usage; interrupted waits are retried.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Run run;
  run.seconds = Since(start);
  // On Linux ru_maxrss is in kilobytes, hence the factor of 1024.
  run.maxRssBytes = usage.ru_maxrss * 1024LL;
  // A child that exited non-zero or was killed ends the comparison after its saved standard error
  // is shown.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += " " + a;
    std::ifstream err(childErrors);
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(err), {}).c_str());
    std::exit(Fail("failed:" + cmd));
  }
  // Splits on spaces and newlines; items with '=' become fields and others are ignored, e.g.
  // "resources=1000 load_s=0.012345" gives resources 1000 and load_s 0.012345, and a repeated key
  // keeps its last value.
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find_first_of(" \n", pos);
    if (end == std::string::npos) end = out.size();
    const std::string item = out.substr(pos, end - pos);
    if (auto eq = item.find('='); eq != std::string::npos) {
      run.fields[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
    }
    pos = end + 1;
  }
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper middle for an even count, e.g. index 2 of 4; an empty list gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median of `key` over the runs ("" for the wall time).
double MedianOf(const std::vector<Run>& runs, const std::string& key) {
  std::vector<double> v;
  // map::at throws if a run printed no such key.
  for (const auto& r : runs) v.push_back(key.empty() ? r.seconds : r.fields.at(key));
  return Median(v);
}

double MaxOf(const std::vector<Run>& runs, const std::string& key) {
  double m = 0;
  // An empty key takes the maximum resident size wait4 reported for each run instead of a printed
  // field.
  for (const auto& r : runs) m = std::max(m, key.empty() ? double(r.maxRssBytes) : r.fields.at(key));
  return m;
}

// The yardstick reads and parses the file as JSON and discards the result.
constexpr char kYardstick[] = "import json,sys; json.load(open(sys.argv[1]))";

struct Row {
  int resources;
  // A double because it comes from a parsed field.
  double bytes;
  std::vector<Run> load, python, save;
};

int Compare(int runs, const std::string& dir) {
  // Children run this same executable, found through /proc/self/exe.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Set before the first RunChild, which opens this path for each child's standard error.
  childErrors = (fs::path(dir) / "child.err").string();
  // Start-up runs are interleaved with the measured ones, so that both see
  // the same machine load.
  std::vector<Run> pyStart, selfStart;
  std::vector<Row> rows;
  for (int n : kSizes) {
    const std::string file = (fs::path(dir) / ("state-" + std::to_string(n) + ".qdstate")).string();
    // The generate child's bytes field becomes the file size every ratio below divides by.
    Row row{n, RunChild({self, "generate", std::to_string(n), file}).fields.at("bytes"), {}, {}, {}};
    // Every round runs Python start-up, the yardstick, this program's start-up, load and save in
    // the same order, so all of them see similar load.
    for (int r = 0; r < runs; ++r) {
      pyStart.push_back(RunChild({"python3", "-c", "pass"}));
      row.python.push_back(RunChild({"python3", "-c", kYardstick, file}));
      selfStart.push_back(RunChild({self, "noop"}));
      row.load.push_back(RunChild({self, "load", file}));
      // The count comes back as a double and is compared with the size asked for.
      if (row.load.back().fields.at("resources") != n) return Fail("loaded a different document");
      row.save.push_back(RunChild({self, "save", file, dir}));
    }
    // Each size's file is deleted once all its runs are done, before the next size is generated.
    fs::remove(file);
    rows.push_back(std::move(row));
  }
  fs::remove(childErrors);
  const double pyStartS = MedianOf(pyStart, "");
  const double selfStartS = MedianOf(selfStart, "");
  // Python's bare start-up resident size, subtracted from the yardstick's peak for the "py
  // peak/file" column.
  const double pyStartRss = MaxOf(pyStart, "");

  constexpr double MB = 1e6;
  std::printf("median of %d runs, each in its own process; MB = 10^6 bytes\n", runs);
  std::printf("start-up, subtracted below: python3 %.1f ms, state_bench %.1f ms\n\n",
              pyStartS * 1e3, selfStartS * 1e3);
  std::printf("load: read and parse into the state document through the local backend.\n"
              "  peak: highest resident memory above the level before the load; held: what\n"
              "  the loaded document keeps; process: the whole process (read, parse, free,\n"
              "  exit) less start-up, as the yardstick is measured\n");
  std::printf("%9s %9s %9s %8s %10s %10s | %11s %10s %8s %12s\n", "resources", "file MB",
              "load ms", "MB/s", "peak/file", "held/file", "process ms", "python ms", "speedup",
              "py peak/file");
  for (const auto& row : rows) {
    const double load = MedianOf(row.load, "load_s");
    // The load child's whole wall time less this program's median start-up, comparable with the
    // yardstick's.
    const double process = MedianOf(row.load, "") - selfStartS;
    const double python = MedianOf(row.python, "") - pyStartS;
    std::printf("%9d %9.1f %9.1f %8.1f %10.2f %10.2f | %11.1f %10.1f %7.2fx %12.2f\n",
                row.resources, row.bytes / MB, load * 1e3, row.bytes / MB / load,
                MaxOf(row.load, "peak") / row.bytes, MedianOf(row.load, "held") / row.bytes,
                process * 1e3, python * 1e3,
                python / process, (MaxOf(row.python, "") - pyStartRss) / row.bytes);
  }
  std::printf("\nsave: serialising the loaded document, and the local backend's whole save\n"
              "  (serialise, temporary file, fsync, rename); peak as above\n");
  std::printf("%9s %9s %12s %8s %10s | %9s %10s\n", "resources", "file MB", "serialise ms",
              "MB/s", "peak/file", "save ms", "peak/file");
  for (const auto& row : rows) {
    const double encode = MedianOf(row.save, "encode_s");
    std::printf("%9d %9.1f %12.1f %8.1f %10.2f | %9.1f %10.2f\n", row.resources, row.bytes / MB,
                encode * 1e3, row.bytes / MB / encode, MaxOf(row.save, "encode_peak") / row.bytes,
                MedianOf(row.save, "save_s") * 1e3, MaxOf(row.save, "save_peak") / row.bytes);
  }

  std::printf("\ngoals: load at least 2x faster than the yardstick (process times, start-up "
              "subtracted); load peak under 4x the file\n");
  bool met = true;
  for (const auto& row : rows) {
    const double speedup = (MedianOf(row.python, "") - pyStartS) /
                           (MedianOf(row.load, "") - selfStartS);
    const double peak = MaxOf(row.load, "peak") / row.bytes;
    // A size meets the goals only when its speedup is at least 2 and its load peak is under 4
    // times the file size.
    const bool ok = speedup >= 2 && peak < 4;
    met = met && ok;
    std::printf("  %6d resources: %.2fx faster, peak %.2fx file  %s\n", row.resources, speedup,
                peak, ok ? "met" : "NOT MET");
  }
  std::printf("%s\n", met ? "all goals met" : "some goals not met");
  // Returns 0 whether or not the goals are met; only the printed lines report them.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "noop") return 0;
  if (mode == "generate" && argc == 4) return Generate(std::atoi(argv[2]), argv[3]);
  if (mode == "load" && argc == 3) return Load(argv[2]);
  if (mode == "save" && argc == 4) return Save(argv[2], argv[3]);
  if (mode == "compare" && argc <= 4) {
    // RUNS defaults to 5 and is raised to at least 1, so a zero or non-numeric value runs once.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (argc > 3) return Compare(runs, argv[3]);
    // mkdtemp replaces the X's in place, so it needs a writable buffer; the directory and all it
    // holds are removed after the comparison.
    std::string tmpl = (fs::temp_directory_path() / "quodra-state-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
    const int rc = Compare(runs, tmpl);
    fs::remove_all(tmpl);
    return rc;
  }
  // A known mode with the wrong number of arguments is rejected instead of being handed to Google
  // Benchmark.
  if (mode == "generate" || mode == "load" || mode == "save" || mode == "compare") {
    return Fail("usage: see the top of bench/state_bench.cpp");
  }
  // Anything else, including no arguments, runs the in-memory benchmarks, which reject unknown
  // flags.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
