// A thin command-line front of the governance library, so that its
// serialization, drift, impact, version and migration behaviour can be
// checked from outside the test binary. DOC files are governance documents
// as GovernanceState::Serialize writes them. Results go to stdout; on
// failure the error text goes to stderr and the exit status is 1.
//
//   governance_probe serialize DOC [compact]
//   governance_probe drift CURRENT STORED
//   governance_probe impact GRAPH ID CHANGE_TYPE
//   governance_probe chain GRAPH ID
//   governance_probe version-key BACKEND_TYPE GOVERNANCE_KEY VERSION
//   governance_probe version-save DIR DOC VERSION DESCRIPTION
//   governance_probe version-load DIR VERSION
//   governance_probe migrate DOC
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "../support/graph_backend.h"
#include "state/dependency_graph_analyzer.h"
#include "state/backends/local_backend.h"
#include "state/drift_detector.h"
#include "state/governance_backend.h"
#include "state/governance_migrations.h"
#include "state/governance_versions.h"
#include "state/governance_state.h"
#include "state/resource_serializer.h"

namespace {

using quodra::base::Error;
using quodra::base::Result;
namespace st = quodra::state;

const quodra::base::Context kCtx = quodra::base::Context::Background();

Result<st::GovernanceState> ReadDoc(const std::string& path) {
  QUODRA_ASSIGN_OR_RETURN(std::string text, quodra::base::ReadFile(path));
  auto doc = st::DeserializeGovernanceState(text);
  if (!doc.ok()) return Error::Wrapf(doc.error(), "read {}", path);
  return doc;
}

using Args = std::vector<std::string>;

Result<std::string> Serialize(const Args& a) {
  QUODRA_ASSIGN_OR_RETURN(st::GovernanceState doc, ReadDoc(a[0]));
  st::SerializationOptions options = st::DefaultSerializationOptions();
  if (a.size() > 1) {
    if (a[1] != "compact") return Error::New("the optional word must be \"compact\"");
    options.Format = "compact";
  }
  return st::NewResourceSerializer().SerializeWithOptions(doc, options);
}

// The wrapper's road: the stored document serialised with the default
// options and read back, then compared with the current one.
Result<std::string> Drift(const Args& a) {
  QUODRA_ASSIGN_OR_RETURN(st::GovernanceState current, ReadDoc(a[0]));
  QUODRA_ASSIGN_OR_RETURN(st::GovernanceState stored, ReadDoc(a[1]));
  const st::ResourceSerializer serializer = st::NewResourceSerializer();
  QUODRA_ASSIGN_OR_RETURN(std::string bytes,
                          serializer.SerializeWithOptions(stored, st::DefaultSerializationOptions()));
  QUODRA_ASSIGN_OR_RETURN(st::SerializedGovernanceState back,
                          serializer.DeserializeEnhanced(bytes));
  QUODRA_ASSIGN_OR_RETURN(st::DriftDetectionResult result,
                          st::NewDriftDetector().DetectDrift(kCtx, current, back));
  return st::EncodeDriftDetectionResult(result, 2);
}

// GRAPH is a resource graph in its JSON form; missing keys are empty.
Result<quodra::testing::GraphBackend> GraphFrom(const std::string& path) {
  QUODRA_ASSIGN_OR_RETURN(std::string text, quodra::base::ReadFile(path));
  auto graph = st::DecodeEnhancedRecord<st::ResourceGraph>(text);
  if (!graph.ok()) return Error::Wrapf(graph.error(), "read {}", path);
  return quodra::testing::GraphBackend(std::move(*graph));
}

Result<std::string> Impact(const Args& a) {
  QUODRA_ASSIGN_OR_RETURN(quodra::testing::GraphBackend backend, GraphFrom(a[0]));
  QUODRA_ASSIGN_OR_RETURN(st::ImpactAnalysis out, st::NewDependencyGraphAnalyzer(&backend)
                                                      .GetImpactAnalysis(kCtx, a[1], a[2]));
  return st::EncodeImpactAnalysis(out, 2);
}

Result<std::string> Chain(const Args& a) {
  QUODRA_ASSIGN_OR_RETURN(quodra::testing::GraphBackend backend, GraphFrom(a[0]));
  QUODRA_ASSIGN_OR_RETURN(st::DependencyChain out,
                          st::NewDependencyGraphAnalyzer(&backend).GetDependencyChain(kCtx, a[1]));
  return st::EncodeDependencyChain(out, 2);
}

// A backend that only has a type; every operation fails "not supported".
class TypeOnlyBackend final : public st::Backend {
 public:
  explicit TypeOnlyBackend(std::string type) : type_(std::move(type)) {}
  Error Configure(const quodra::base::Context&, const quodra::base::Value::Map&) override {
    return No();
  }
  Error Delete(const quodra::base::Context&) override { return No(); }
  Result<bool> Exists(const quodra::base::Context&) override { return No(); }
  Result<st::State> Load(const quodra::base::Context&) override { return No(); }
  Error Lock(const quodra::base::Context&, const st::LockInfo&) override { return No(); }
  Error Save(const quodra::base::Context&, const st::State&) override { return No(); }
  std::string Type() const override { return type_; }
  Error Unlock(const quodra::base::Context&, const std::string&) override { return No(); }
  Error Validate(const quodra::base::Context&) override { return No(); }

 private:
  static Error No() { return Error::New("not supported"); }
  std::string type_;
};

Result<std::string> VersionKey(const Args& a) {
  st::governanceBackendWrapper wrapper(std::make_shared<TypeOnlyBackend>(a[0]), a[1]);
  return wrapper.generateVersionedKey(a[2]);
}

// The wrapper over a local backend whose state file is DIR/state.json.
Result<std::unique_ptr<st::governanceBackendWrapper>> LocalWrapper(const std::string& dir) {
  auto local = std::make_shared<st::backends::LocalBackend>();
  QUODRA_RETURN_IF_ERROR(
      local->Configure(kCtx, {{"path", quodra::base::Value(dir + "/state.json")}}));
  return std::make_unique<st::governanceBackendWrapper>(local, st::kGovernanceStateKey);
}

Result<std::string> VersionSave(const Args& a) {
  QUODRA_ASSIGN_OR_RETURN(st::GovernanceState doc, ReadDoc(a[1]));
  QUODRA_ASSIGN_OR_RETURN(auto wrapper, LocalWrapper(a[0]));
  QUODRA_RETURN_IF_ERROR(wrapper->SaveGovernanceStateWithVersion(kCtx, doc, a[2], a[3]));
  return std::string("saved");
}

Result<std::string> VersionLoad(const Args& a) {
  QUODRA_ASSIGN_OR_RETURN(auto wrapper, LocalWrapper(a[0]));
  QUODRA_ASSIGN_OR_RETURN(st::VersionedGovernanceState v,
                          wrapper->LoadGovernanceStateVersion(kCtx, a[1]));
  return st::EncodeVersionedGovernanceState(v, 2);
}

// Both steps in order: 1.0 -> 1.1 -> 1.2.
Result<std::string> Migrate(const Args& a) {
  QUODRA_ASSIGN_OR_RETURN(st::GovernanceState doc, ReadDoc(a[0]));
  QUODRA_ASSIGN_OR_RETURN(st::GovernanceState v11, st::Migration_1_0_to_1_1().Migrate(kCtx, &doc));
  QUODRA_ASSIGN_OR_RETURN(st::GovernanceState v12, st::Migration_1_1_to_1_2().Migrate(kCtx, &v11));
  return v12.Serialize();
}

struct Command {
  std::size_t minArgs;
  std::size_t maxArgs;
  Result<std::string> (*run)(const Args&);
  const char* usage;
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands{
      {"serialize", {1, 2, Serialize, "serialize DOC [compact]"}},
      {"drift", {2, 2, Drift, "drift CURRENT STORED"}},
      {"impact", {3, 3, Impact, "impact GRAPH ID CHANGE_TYPE"}},
      {"chain", {2, 2, Chain, "chain GRAPH ID"}},
      {"version-key", {3, 3, VersionKey, "version-key BACKEND_TYPE GOVERNANCE_KEY VERSION"}},
      {"version-save", {4, 4, VersionSave, "version-save DIR DOC VERSION DESCRIPTION"}},
      {"version-load", {2, 2, VersionLoad, "version-load DIR VERSION"}},
      {"migrate", {1, 1, Migrate, "migrate DOC"}},
  };
  return commands;
}

int Usage() {
  std::cerr << "usage:\n";
  for (const auto& [name, c] : Commands()) std::cerr << "  governance_probe " << c.usage << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  auto it = Commands().find(argv[1]);
  if (it == Commands().end()) return Usage();
  const Args args(argv + 2, argv + argc);
  if (args.size() < it->second.minArgs || args.size() > it->second.maxArgs) return Usage();
  auto out = it->second.run(args);
  if (!out.ok()) {
    std::cerr << out.error().message() << "\n";
    return 1;
  }
  std::cout << *out << "\n";
  return 0;
}
