// `output` and `validate config` on a generated project, measured inside one
// process per figure, for bench/output_command.sh.
//
//   output_bench --complete DIR   completes a project written by
//       plan_bench --write DIR: the state records every table of
//       DIR/main.qd (the missing ones as copies of a recorded one under
//       their own name), and the project gets the output "one" reading the
//       first table's name.
//   output_bench --measure WHAT DIR   prints "PHASE SECONDS PEAK_BYTES" lines
//       for WHAT in a fresh process:
//     state     the state loaded alone through the local backend (the
//               yardstick of output)
//     whole     showOutputs end to end, as the command runs it
//     output    the same work one phase after the other: "state_load" (the
//               state opened and loaded by the run), "context_project" (the
//               project's variables and locals loaded), "context_resources"
//               (its output blocks declared, the created resources they
//               read added) and "evaluation" (the outputs evaluated and
//               rendered)
//     parse     the HCL parse of DIR/main.qd alone (the yardstick of validate)
//     validate  ValidateConfigFile on DIR/main.qd
// Peaks are the growth of the resident set during each phase.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "cli/shared/outputs.h"
#include "cli/shared/project_run.h"
#include "cli/shared/variables.h"
#include "config/hcl_config_file.h"
#include "hcl/config_validation.h"
#include "hcl/output_display.h"
#include "hcl/outputs.h"
#include "hcl/parse_cache.h"
#include "log/run_log.h"
#include "proc_status.h"
#include "state/backends/local_backend.h"

namespace {

namespace fs = std::filesystem;
using namespace quodra;
using bench::StatusBytes;
using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "output_bench: %s\n", what.c_str());
  return 1;
}

template <typename T>
T Must(base::Result<T> r) {
  if (!r.ok()) std::exit(Fail(r.error().message()));
  return std::move(r).value();
}

void Must(const base::Error& err) {
  if (err) std::exit(Fail(err.message()));
}

// Times one phase and the growth of the resident set while it runs, and
// prints both when it ends.
class Phase {
 public:
  explicit Phase(std::string name) : name_(std::move(name)) {
    if (!quodra::bench::ResetPeak()) std::exit(Fail("cannot reset the peak"));
    base_ = StatusBytes("VmRSS");
    start_ = Clock::now();
  }
  ~Phase() {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("%s %.6f %lld\n", name_.c_str(), s, StatusBytes("VmHWM") - base_);
  }

 private:
  std::string name_;
  long long base_ = 0;
  Clock::time_point start_;
};

int Complete(const fs::path& dir) {
  const std::string project = (dir / "main.qd").string();
  auto backend = state::backends::NewLocalBackend();
  const base::Value::Map where = {{"path", (dir / ".quodra/terraform.tfstate").string()}};
  Must(backend->Configure(base::Context::Background(), where));
  state::State stored = Must(backend->Load(base::Context::Background()));
  std::set<std::string> recorded;
  const state::ResourceState* model = nullptr;
  for (const auto& r : stored.Resources) {
    if (r.Type != "postgres_table") continue;
    recorded.insert(r.Name);
    if (model == nullptr) model = &r;
  }
  if (model == nullptr) return Fail("the state records no table");
  const state::ResourceState copied = *model;
  const config::HCLConfig parsed = Must(config::ParseHCLConfigFile(project));
  std::string first;
  for (const auto& table : parsed.CreateResources) {
    if (table.Type != "postgres_table") continue;
    if (first.empty()) first = table.Name;
    if (recorded.contains(table.Name)) continue;
    state::ResourceState r = copied;
    r.Name = table.Name;
    if (auto& attributes = r.Instances.back().Attributes) (*attributes)["name"] = base::Value(table.Name);
    stored.Resources.push_back(std::move(r));
  }
  Must(backend->Save(base::Context::Background(), stored));
  std::string text = Must(base::ReadFile(project));
  text += "\noutput \"one\" {\n  value = postgres_table." + first + ".name\n}\n";
  Must(base::WriteFileAtomic(project, text));
  std::printf("%zu resources recorded, output \"one\" reads postgres_table.%s\n", stored.Resources.size(),
              first.c_str());
  return 0;
}

int MeasureOutput(const fs::path& dir) {
  std::ostringstream records, warnings;
  log::RunLogger logger(&records);
  const std::string statePath = ".quodra/terraform.tfstate";
  {
    cli::shared::ProjectRun run(logger, base::Context::Background(), warnings);
    hcl::EvalContext ctx;
    hcl::OutputManager outputs;
    {
      Phase p("state_load");
      Must(run.OpenState(cli::shared::StateSettings::kDefaults, {{"path", statePath}}));
      Must(run.StoredState());
    }
    {
      Phase p("context_project");
      Must(run.LoadProjectValues("main.qd", {}, {}));
    }
    {
      Phase p("context_resources");
      ctx.variables.emplace();
      ctx.functions.emplace();
      hcl::CopyContext(ctx, &run.Evaluation()->Context);
      Must(outputs.ParseOutputs("main.qd", Must(hcl::ReadFileCached("main.qd"))));
      const cli::shared::ResourceReads read = cli::shared::ResourcesRead(outputs);
      cli::shared::addCreateBlocksFromState(ctx, **Must(run.StoredState()), &read);
    }
    {
      Phase p("evaluation");
      Must(outputs.EvaluateOutputs(&ctx));
      hcl::OutputDisplayOptions options;
      hcl::OutputDisplayer displayer{&outputs, &options, log::ForComponent("outputs")};
      if (Must(displayer.DisplayOutputs()).empty()) return Fail("nothing rendered");
    }
  }
  (void)dir;
  return 0;
}

int MeasureWhole() {
  std::ostringstream records, warnings;
  log::RunLogger logger(&records);
  Phase p("whole");
  cli::shared::ProjectRun run(logger, base::Context::Background(), warnings);
  cli::shared::OutputRequest request;
  request.ConfigFile = "main.qd";
  const std::string text = Must(cli::shared::showOutputs(run, request));
  if (text.find("one = ") == std::string::npos) return Fail("unexpected rendering: " + text);
  return 0;
}

int Measure(const std::string& what, const fs::path& dir) {
  std::error_code ec;
  fs::current_path(dir, ec);
  if (ec) return Fail("cannot enter " + dir.string());
  if (what == "state") {
    Phase p("state");
    auto backend = state::backends::NewLocalBackend();
    Must(backend->Configure(base::Context::Background(), {{"path", ".quodra/terraform.tfstate"}}));
    Must(backend->Load(base::Context::Background()));
    return 0;
  }
  if (what == "output") return MeasureOutput(dir);
  if (what == "whole") return MeasureWhole();
  if (what == "parse") {
    Phase p("parse");
    const std::string text = Must(base::ReadFile("main.qd"));
    if (hcl::ParseCached(text, "main.qd")->diags.HasErrors()) return Fail("main.qd does not parse");
    return 0;
  }
  if (what == "validate") {
    Phase p("validate");
    if (!hcl::ValidateConfigFile("main.qd", {}).AllPassed()) return Fail("main.qd is not valid");
    return 0;
  }
  return Fail("unknown measure: " + what);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--complete") == 0) return Complete(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) return Measure(argv[2], argv[3]);
  return Fail("usage: output_bench --complete DIR | --measure state|whole|output|parse|validate DIR");
}
