// The apply engine's own cost of recording 1,500 changes (500 tables of 20
// columns, 2 indexes each) in a local state file: with the state journal
// (one small synced record per change, one whole save at each end) and with
// a whole save of the document per change, which is what a backend without a
// journal gets. The statements go to an in-process executor that does
// nothing, or sleeps for a given time per statement other than BEGIN and
// COMMIT, standing in for the database's work, which the journal's flush
// overlaps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plan/applier.h"
#include "plan/database_state.h"
#include "plan/plan_json.h"
#include "state/backends/local_backend.h"

namespace {

namespace fs = std::filesystem;
using namespace quodra;

const base::Context kCtx = base::Context::Background();

class NullExecutor final : public rpc::UniversalProvider, public rpc::StatementExecutor {
 public:
  explicit NullExecutor(std::chrono::microseconds work) : work_(work) {}
  base::Result<std::string> CallFunction(const base::Context&, std::string_view,
                                         std::string_view) override {
    return std::string("{}");
  }
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override {
    return std::optional<rpc::ProviderSchema>();
  }
  base::Result<base::Value> ExecuteStatement(const base::Context&,
                                             std::string_view sql) override {
    if (sql != "BEGIN" && sql != "COMMIT" && work_.count() > 0) std::this_thread::sleep_for(work_);
    return base::Value();
  }
  rpc::StatementExecutor* Statements() override { return this; }

 private:
  std::chrono::microseconds work_;
};

// The local backend without its journal: every change is a whole save.
class WholeSaveBackend final : public state::Backend {
 public:
  explicit WholeSaveBackend(state::Backend& inner) : inner_(inner) {}
  base::Error Configure(const base::Context& c, const base::Value::Map& s) override {
    return inner_.Configure(c, s);
  }
  base::Error Delete(const base::Context& c) override { return inner_.Delete(c); }
  base::Result<bool> Exists(const base::Context& c) override { return inner_.Exists(c); }
  base::Result<state::State> Load(const base::Context& c) override { return inner_.Load(c); }
  base::Error Lock(const base::Context& c, const state::LockInfo& i) override {
    return inner_.Lock(c, i);
  }
  base::Error Save(const base::Context& c, const state::State& s) override {
    return inner_.Save(c, s);
  }
  std::string Type() const override { return inner_.Type(); }
  base::Error Unlock(const base::Context& c, const std::string& id) override {
    return inner_.Unlock(c, id);
  }
  base::Error Validate(const base::Context& c) override { return inner_.Validate(c); }

 private:
  state::Backend& inner_;
};

plan::Change Create(const char* kind, const std::string& name, plan::DesiredObject desired) {
  plan::Change c;
  c.ID = name + "_create";
  c.Type = plan::kChangeCreate;
  c.Resource.Type = kind;
  c.Resource.Name = name;
  c.SQL = {"CREATE ..."};
  c.Desired = std::move(desired);
  return c;
}

std::vector<plan::Change> GeneratedChanges(int tables) {
  std::vector<plan::Change> out;
  for (int t = 0; t < tables; ++t) {
    plan::TableState table;
    table.Name = "table_" + std::to_string(t);
    table.Schema = "public";
    for (int c = 0; c < 20; ++c) {
      plan::ColumnState col;
      col.Name = "column_" + std::to_string(c);
      col.DataType = c == 0 ? "bigint" : "character varying(255)";
      col.Nullable = c != 0;
      col.IsPrimaryKey = c == 0;
      col.Position = c + 1;
      table.Columns[col.Name] = col;
    }
    out.push_back(Create(plan::kResourceTable, table.Name, table));
    for (int i = 0; i < 2; ++i) {
      plan::IndexState index;
      index.Name = table.Name + "_idx_" + std::to_string(i);
      index.Schema = "public";
      index.Table = table.Name;
      index.Columns = {"column_" + std::to_string(i + 1)};
      out.push_back(Create(plan::kResourceIndex, index.Name, index));
    }
  }
  return out;
}

void BM_RecordChanges(benchmark::State& st) {
  const bool journal = st.range(0) != 0;
  const auto changes = GeneratedChanges(static_cast<int>(st.range(1)));
  const fs::path dir = fs::temp_directory_path() / ("quodra-apply-bench-" + std::to_string(::getpid()));
  NullExecutor provider{std::chrono::microseconds(st.range(2))};
  std::ostringstream sink;
  log::RunLogger logger(&sink);
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(dir);
    auto local = state::backends::NewLocalBackend();
    if (auto err = local->Configure(kCtx, {{"path", base::Value((dir / "quodra.qdstate").string())}})) {
      st.SkipWithError(err.message().c_str());
      return;
    }
    WholeSaveBackend whole(*local);
    state::Backend& backend = journal ? static_cast<state::Backend&>(*local) : whole;
    plan::ApplierConfig config;
    config.ProviderName = "postgres";
    auto applier = plan::Applier::New(provider, backend, logger, config, std::nullopt);
    // As apply does: the changes to come are announced, so that their
    // intents are written in batches.
    (*applier)->Expect(changes);
    st.ResumeTiming();
    for (const auto& c : changes) {
      if (auto err = (*applier)->ApplyChange(kCtx, c)) {
        st.SkipWithError(err.message().c_str());
        return;
      }
    }
    if (auto err = (*applier)->Finish(kCtx)) st.SkipWithError(err.message().c_str());
  }
  st.counters["changes"] = static_cast<double>(changes.size());
  st.counters["seconds_per_change"] = benchmark::Counter(
      static_cast<double>(changes.size()), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
  fs::remove_all(dir);
}

BENCHMARK(BM_RecordChanges)
    ->ArgNames({"journal", "tables", "statement_us"})
    ->Args({1, 500, 0})
    ->Args({1, 500, 1000})
    ->Args({0, 500, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
