// A test double of the enhanced backend contract: GetResourceGraph returns
// the graph it was given (or the error it was given); every other operation
// fails with "not supported". A graph handed over with HandOverOnce is
// returned by the next call instead, moved rather than copied, so that a
// benchmark times the caller and not the double's copy. Header-only, so that test programs built
// without the test support library can use it too.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/enhanced_backend.h"

namespace quodra::testing {

// Stands in for an enhanced state backend in tests. GetResourceGraph counts each call in
// graphCalls, then returns the stored error when one was given, which wins over any graph.
// Otherwise it returns a graph left by HandOverOnce, moved out and cleared so that only the next
// call sees it, or else a copy of the constructor's graph. Every storage and enhanced operation
// returns a new "not supported" error from No(), and Type reports "graph".
class GraphBackend final : public state::EnhancedBackend {
 public:
  explicit GraphBackend(state::ResourceGraph graph) : graph_(std::move(graph)) {}
  explicit GraphBackend(base::Error graphError) : graphError_(std::move(graphError)) {}

  base::Result<state::ResourceGraph> GetResourceGraph(const base::Context&) override {
    ++graphCalls;
    if (graphError_) return graphError_;
    if (once_) {
      state::ResourceGraph graph = std::move(*once_);
      once_.reset();
      return graph;
    }
    return graph_;
  }
  void HandOverOnce(state::ResourceGraph graph) { once_ = std::move(graph); }
  int graphCalls = 0;

  // Storage contract.
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return No(); }
  base::Error Delete(const base::Context&) override { return No(); }
  base::Result<bool> Exists(const base::Context&) override { return No(); }
  base::Result<state::State> Load(const base::Context&) override { return No(); }
  base::Error Lock(const base::Context&, const state::LockInfo&) override { return No(); }
  base::Error Save(const base::Context&, const state::State&) override { return No(); }
  std::string Type() const override { return "graph"; }
  base::Error Unlock(const base::Context&, const std::string&) override { return No(); }
  base::Error Validate(const base::Context&) override { return No(); }

  // The rest of the enhanced contract.
  base::Error ClearDriftStatus(const base::Context&, const std::string&) override { return No(); }
  base::Error CreateBackup(const base::Context&, const std::string&,
                           const std::vector<state::EnhancedResourceState>&,
                           const std::vector<state::ResourceCollection>&) override {
    return No();
  }
  base::Error DeleteBackup(const base::Context&, const std::string&) override { return No(); }
  base::Error DeleteCollection(const base::Context&, const std::string&) override { return No(); }
  base::Error DeleteEnhancedResource(const base::Context&, const std::string&, const std::string&,
                                     const std::string&) override {
    return No();
  }
  base::Result<state::CategoryStats> GetCategoryStats(const base::Context&,
                                                      const std::string&) override {
    return No();
  }
  base::Result<std::vector<std::string>> GetDependencyPath(const base::Context&,
                                                           const std::string&,
                                                           const std::string&) override {
    return No();
  }
  base::Result<std::vector<state::DriftDetectionResult>> GetDriftHistory(
      const base::Context&, const std::string&, const base::Time&) override {
    return No();
  }
  base::Result<state::ProviderStats> GetProviderStats(const base::Context&,
                                                      const std::string&) override {
    return No();
  }
  base::Result<state::ResourceStats> GetResourceStats(const base::Context&) override {
    return No();
  }
  base::Result<std::vector<state::EnhancedResourceState>> GetResourcesWithDrift(
      const base::Context&) override {
    return No();
  }
  base::Result<std::vector<state::StateTransition>> GetStateTransitionHistory(
      const base::Context&, const std::string&, int) override {
    return No();
  }
  base::Result<std::vector<state::BackupInfo>> ListBackups(const base::Context&) override {
    return No();
  }
  base::Result<std::vector<state::ResourceCollection>> ListCollections(
      const base::Context&) override {
    return No();
  }
  base::Result<std::vector<state::EnhancedResourceState>> ListEnhancedResources(
      const base::Context&) override {
    return No();
  }
  base::Result<state::ResourceCollection> LoadCollection(const base::Context&,
                                                         const std::string&) override {
    return No();
  }
  base::Result<std::vector<state::ResourceCollection>> LoadCollectionsByType(
      const base::Context&, const std::string&) override {
    return No();
  }
  base::Result<state::EnhancedResourceState> LoadEnhancedResource(const base::Context&,
                                                                  const std::string&,
                                                                  const std::string&,
                                                                  const std::string&) override {
    return No();
  }
  base::Result<std::vector<state::ResourceDependency>> LoadResourceDependencies(
      const base::Context&, const std::string&) override {
    return No();
  }
  base::Result<std::vector<state::EnhancedResourceState>> LoadResourcesByCategory(
      const base::Context&, const std::string&) override {
    return No();
  }
  base::Result<std::vector<state::EnhancedResourceState>> LoadResourcesByProvider(
      const base::Context&, const std::string&) override {
    return No();
  }
  base::Result<std::vector<state::EnhancedResourceState>> LoadResourcesByType(
      const base::Context&, const std::string&) override {
    return No();
  }
  base::Error MarkDriftDetected(const base::Context&, const std::string&, bool,
                                const state::DriftDetectionResult&) override {
    return No();
  }
  base::Result<std::vector<state::EnhancedResourceState>> QueryResourcesByAttributes(
      const base::Context&, const std::string&, const std::string&,
      const base::Value::Map&) override {
    return No();
  }
  base::Result<std::vector<state::EnhancedResourceState>> QueryResourcesByMetadata(
      const base::Context&, const state::MetadataQuery&) override {
    return No();
  }
  base::Error RecordStateTransition(const base::Context&, const std::string&,
                                    const state::StateTransition&) override {
    return No();
  }
  base::Error RestoreBackup(const base::Context&, const std::string&) override { return No(); }
  base::Error SaveCollection(const base::Context&, const state::ResourceCollection&) override {
    return No();
  }
  base::Error SaveEnhancedResource(const base::Context&,
                                   const state::EnhancedResourceState&) override {
    return No();
  }

 private:
  static base::Error No() { return base::Error::New("not supported"); }

  state::ResourceGraph graph_;
  std::optional<state::ResourceGraph> once_;
  base::Error graphError_;
};

}  // namespace quodra::testing
