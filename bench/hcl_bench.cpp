// Parsing and formatting a generated 10 MB project of HCL files (thousands
// of blocks with nested blocks, templates, heredocs and for expressions).
//
//   BM_HclParseProject                 parse throughput in this process
//   BM_HclFormatProject                formatter throughput in this process
//   BM_HclParseProjectVersusReference  the same parse in a fresh process of
//       this program and in the reference implementation (the Go program
//       bench/hcl_reference/main.go, built on the fly when go and the Debian
//       HCL packages are installed), each reading and parsing every file and
//       keeping every parsed file; reports MB/s and peak resident memory of
//       both processes and the ratios, and prints them as one line.
//   BM_FmtCheckVersusReference         `quodra fmt --check -r` over the project
//       against the reference program's fmtcheck mode over the same files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "hcl_project.h"
#include "platform/hcl/file_cache.h"
#include "platform/hcl/format.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace hcl = quodra::platform::hcl;

constexpr size_t kProjectBytes = 10 << 20;
constexpr size_t kFileBytes = 100 << 10;

// One group of blocks; `i` makes every name unique.
std::string Group(int i) {
  return fmt::format(R"HCL(variable "var_{0}" {{
  type        = list(object({{ name = string, size = number }}))
  default     = []
  description = "Variable {0} of the generated project"
}}

resource "postgres_table" "table_{0}" {{
  provider   = "postgres.main"
  depends_on = ["postgres_schema.schema_{1}"]
  name       = "t_${{local.prefix}}_{0}"
  comment    = <<-EOT
    Table {0} of the generated project.
    Owner: ${{var.owner}}
  EOT

  column {{
    name     = "id"
    type     = "bigint"
    nullable = false
  }}

  column {{
    name    = "name_{0}"
    type    = "varchar(${{var.width + {0}}})"
    default = var.defaults["name"]
  }}

  dynamic_columns = [for c in var.columns : {{ name = "${{c.name}}_{0}", type = upper(c.type) }} if c.enabled]
  tags            = merge(local.tags, {{ index = {0}, even = {0} % 2 == 0 ? "yes" : "no" }})

  lifecycle {{
    prevent_destroy = {2}
    ignore_changes  = ["comment"]
  }}
}}

locals {{
  names_{0} = {{ for k, v in var.map_{1} : k => "${{v}}-{0}" }}
  ids_{0}   = var.items[*].id
}}

output "table_{0}_name" {{
  value       = "%{{ if var.enabled }}${{postgres_table.table_{0}.name}}%{{ else }}none%{{ endif }}"
  description = "Name of table {0}"
}}

)HCL",
                     i, i % 10, i % 2 == 0 ? "true" : "false");
}

// The project's files, about kFileBytes each and kProjectBytes in all.
const std::vector<std::string>& Project() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    size_t total = 0;
    int i = 0;
    while (total < kProjectBytes) {
      std::string file;
      while (file.size() < kFileBytes) file += Group(i++);
      total += file.size();
      out.push_back(std::move(file));
    }
    return out;
  }();
  return files;
}

size_t ProjectBytes() {
  size_t n = 0;
  for (const std::string& f : Project()) n += f.size();
  return n;
}

}  // namespace

const std::vector<std::string>& quodra::bench::GeneratedHCLProject() { return Project(); }

namespace {

void BM_HclParseProject(benchmark::State& state) {
  const auto& files = Project();
  for (auto _ : state) {
    hcl::Parser parser;
    for (size_t i = 0; i < files.size(); ++i) {
      const hcl::ParsedFile& parsed = parser.ParseHCL(files[i], fmt::format("file{}.qd", i));
      if (parsed.diags.HasErrors()) state.SkipWithError(parsed.diags.Text().c_str());
    }
    benchmark::DoNotOptimize(parser.Files().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(ProjectBytes()) * state.iterations());
}
BENCHMARK(BM_HclParseProject)->Unit(benchmark::kMillisecond);

void BM_HclFormatProject(benchmark::State& state) {
  const auto& files = Project();
  for (auto _ : state) {
    for (const std::string& f : files) benchmark::DoNotOptimize(hcl::Format(f));
  }
  state.SetBytesProcessed(static_cast<int64_t>(ProjectBytes()) * state.iterations());
}
BENCHMARK(BM_HclFormatProject)->Unit(benchmark::kMillisecond);

// ---- the comparison, one fresh process each ----

// The peak resident memory of this process in KB (VmHWM). Unlike the
// rusage figure a parent reads, it cannot include the parent's memory from
// before exec.
long PeakKB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The child side: registered only in the process the comparison starts,
// which reads and parses the files listed in QUODRA_HCL_BENCH_FILES and
// writes "bytes seconds peak-KB" to QUODRA_HCL_BENCH_RESULT.
void HclParseChild(benchmark::State& state) {
  std::vector<std::string> paths;
  std::ifstream list(std::getenv("QUODRA_HCL_BENCH_FILES"));
  for (std::string line; std::getline(list, line);) paths.push_back(line);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    hcl::Parser parser;
    size_t bytes = 0;
    for (const std::string& p : paths) {
      hcl::ParsedFile parsed = parser.ParseHCLFile(p);
      if (parsed.diags.HasErrors()) state.SkipWithError(parsed.diags.Text().c_str());
      bytes += parsed.file->source().size();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(std::getenv("QUODRA_HCL_BENCH_RESULT")) << bytes << " " << seconds << " " << PeakKB()
                                                          << "\n";
  }
}
[[maybe_unused]] const bool kChildRegistered = [] {
  if (std::getenv("QUODRA_HCL_BENCH_FILES") != nullptr) {
    benchmark::RegisterBenchmark("HclParseChild", HclParseChild)->Iterations(1);
  }
  return true;
}();

// Runs argv with `env` added, standard output to `out`; returns its exit
// status, or -1 when it did not start or did not exit.
int RunStatus(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& out) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// RunStatus, true when the program succeeds.
bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
  return RunStatus(argv, env, out) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the reference program into WORK/hcl_reference and names it in
// `bin`. False when it did not build: without go or the Debian HCL packages
// `error` stays empty (nothing to compare with); with them a failed build is
// a fault of the benchmark, described in `error`.
bool BuildReference(const fs::path& work, std::string& bin, std::string& error) {
  const fs::path benchDir = QUODRA_BENCH_SOURCE_DIR;
  bin = (work / "hcl_reference").string();
  const std::string buildLog = (work / "go_build.log").string();
  const std::string build = fmt::format(
      "cd '{0}' && GOPATH='{0}/gopath:/usr/share/gocode' GO111MODULE=off GOFLAGS= GOCACHE='{0}/cache' "
      "go build -o '{1}' '{2}' > '{3}' 2>&1",
      work.string(), bin, (benchDir / "hcl_reference/main.go").string(), buildLog);
  if (std::system(build.c_str()) == 0) return true;
  if (std::system("command -v go > /dev/null 2>&1") == 0 &&
      fs::is_directory("/usr/share/gocode/src/github.com/hashicorp/hcl")) {
    error = "the reference program did not build: " + ReadAll(buildLog);
  }
  return false;
}

void BM_HclParseProjectVersusReference(benchmark::State& state) {
  const fs::path work = fs::temp_directory_path() / fmt::format("hcl_bench.{}", getpid());
  fs::create_directories(work);
  std::vector<std::string> paths;
  {
    std::ofstream list(work / "files.txt");
    for (size_t i = 0; i < Project().size(); ++i) {
      paths.push_back((work / fmt::format("file{}.qd", i)).string());
      if (quodra::base::Error err = quodra::base::WriteFileAtomic(paths.back(), Project()[i])) {
        state.SkipWithError(err.message().c_str());
      }
      list << paths.back() << "\n";
    }
  }
  const double mb = static_cast<double>(ProjectBytes()) / (1 << 20);

  // This program in a fresh process, running only the child benchmark.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string result = (work / "ours.txt").string();
  double oursSeconds = 0;
  long oursKB = 0;
  for (auto _ : state) {
    bool ok = Run({self, "--benchmark_filter=^HclParseChild/"},
                  {"QUODRA_HCL_BENCH_FILES=" + (work / "files.txt").string(),
                   "QUODRA_HCL_BENCH_RESULT=" + result},
                  (work / "ours.out").string());
    size_t bytes = 0;
    std::istringstream(ReadAll(result)) >> bytes >> oursSeconds >> oursKB;
    if (!ok || bytes != ProjectBytes()) state.SkipWithError("the parsing process failed");
    state.SetIterationTime(oursSeconds);
  }
  state.counters["MB"] = mb;
  state.counters["MB_per_s"] = mb / oursSeconds;
  state.counters["peak_MB"] = oursKB / 1024.0;

  // The reference program, built on the fly.
  std::string bin, buildError;
  if (!BuildReference(work, bin, buildError)) {
    if (!buildError.empty()) {
      state.SkipWithError(buildError.c_str());
    } else {
      std::printf("HCL parse of %.1f MB: %.1f MB/s, peak %.0f MB; reference not built (go and the "
                  "Debian HCL packages are needed)\n",
                  mb, mb / oursSeconds, oursKB / 1024.0);
    }
    fs::remove_all(work);
    return;
  }
  std::vector<std::string> refArgs{bin, "bench"};
  refArgs.insert(refArgs.end(), paths.begin(), paths.end());
  bool refOk = Run(refArgs, {}, (work / "ref.out").string());
  const std::string refOut = ReadAll((work / "ref.out").string());
  auto field = [&](const char* name) {
    size_t at = refOut.find(fmt::format("\"{}\": ", name));
    return at == std::string::npos ? 0.0 : std::strtod(refOut.c_str() + at + std::strlen(name) + 4, nullptr);
  };
  const double refSeconds = refOk ? field("seconds") : 0;
  const double refKB = field("peak_hwm_kb");
  if (refSeconds <= 0) {
    state.SkipWithError("the reference program failed");
    fs::remove_all(work);
    return;
  }
  state.counters["ref_MB_per_s"] = mb / refSeconds;
  state.counters["ref_peak_MB"] = refKB / 1024.0;
  state.counters["speed_ratio"] = refSeconds / oursSeconds;
  state.counters["memory_ratio"] = refKB / static_cast<double>(oursKB);
  std::printf(
      "HCL parse of %.1f MB in %zu files: quodra %.1f MB/s, peak %.0f MB; reference %.1f MB/s, peak "
      "%.0f MB; quodra is %.1fx faster with %.1fx less peak memory\n",
      mb, paths.size(), mb / oursSeconds, oursKB / 1024.0, mb / refSeconds, refKB / 1024.0,
      refSeconds / oursSeconds, refKB / static_cast<double>(oursKB));
  fs::remove_all(work);
}
BENCHMARK(BM_HclParseProjectVersusReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// `quodra fmt --check -r` over the project written as a directory tree (ten
// subdirectories), against the reference program's fmtcheck mode, which
// reads, parses and formats the same files in one process. Both are timed
// from start to exit, start-up included; the figures are throughput in MB/s.
void BM_FmtCheckVersusReference(benchmark::State& state) {
  const fs::path work = fs::temp_directory_path() / fmt::format("fmt_bench.{}", getpid());
  const fs::path project = work / "project";
  std::vector<std::string> paths;
  for (size_t i = 0; i < Project().size(); ++i) {
    const fs::path dir = project / fmt::format("dir{}", i % 10);
    fs::create_directories(dir);
    paths.push_back((dir / fmt::format("file{}.qd", i)).string());
    if (quodra::base::Error err = quodra::base::WriteFileAtomic(paths.back(), Project()[i])) {
      state.SkipWithError(err.message().c_str());
    }
  }
  const double mb = static_cast<double>(ProjectBytes()) / (1 << 20);
  // The quodra of this build: ../quodra from this program's directory.
  const std::string quodra = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quodra").string();
  auto timed = [](const std::vector<std::string>& argv, const std::string& out) {
    auto start = std::chrono::steady_clock::now();
    int status = RunStatus(argv, {}, out);
    return std::make_pair(status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  double oursSeconds = 0;
  for (auto _ : state) {
    // The generated files are not in canonical form: status 2 is the
    // expected outcome, 0 would be too.
    auto [status, seconds] = timed({quodra, "fmt", "--check", "-r", project.string()}, (work / "ours.out").string());
    if (status != 0 && status != 2) {
      state.SkipWithError(("quodra fmt --check failed: " + ReadAll((work / "ours.out").string())).c_str());
    }
    oursSeconds = seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["MB"] = mb;
  state.counters["MB_per_s"] = mb / oursSeconds;

  std::string bin, buildError;
  if (!BuildReference(work, bin, buildError)) {
    if (!buildError.empty()) state.SkipWithError(buildError.c_str());
    std::printf("fmt --check of %.1f MB: %.1f MB/s; reference not built\n", mb, mb / oursSeconds);
    fs::remove_all(work);
    return;
  }
  std::vector<std::string> refArgs{bin, "fmtcheck"};
  refArgs.insert(refArgs.end(), paths.begin(), paths.end());
  auto [refStatus, refSeconds] = timed(refArgs, (work / "ref.out").string());
  if (refStatus != 0) {
    state.SkipWithError("the reference program failed");
    fs::remove_all(work);
    return;
  }
  state.counters["ref_MB_per_s"] = mb / refSeconds;
  state.counters["speed_ratio"] = refSeconds / oursSeconds;
  std::printf("fmt --check of %.1f MB in %zu files: quodra %.1f MB/s, reference %.1f MB/s; quodra is %.1fx "
              "as fast\n",
              mb, paths.size(), mb / oursSeconds, mb / refSeconds, refSeconds / oursSeconds);
  fs::remove_all(work);
}
BENCHMARK(BM_FmtCheckVersusReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
