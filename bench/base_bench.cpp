// Throughput of the base formatting paths every stored or printed document
// goes through: the JSON writer (against nlohmann's own dump as a yardstick),
// float texts and the tab writer; and of the CRC-32 that checks every gzip
// body, against zlib's (range 0: zlib, 1: ours).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crc32.h"
#include "base/format.h"
#include "base/json.h"
#include "base/tabwriter.h"

namespace {

using quodra::base::FormatFloatJSON;
using quodra::base::TabWriter;
using quodra::base::WriteJSON;

// A state-file-like document: many resources with nested attributes.
nlohmann::ordered_json SampleDocument() {
  // Five hundred resources, each with a string, a float, an array and a boolean attribute. The
  // comment text contains double quotes, which any JSON writer must escape, along with <, > and &.
  nlohmann::ordered_json doc;
  doc["version"] = 4;
  doc["serial"] = 17;
  auto& resources = doc["resources"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 500; ++i) {
    nlohmann::ordered_json r;
    r["type"] = "table";
    r["name"] = "orders_" + std::to_string(i);
    r["attributes"] = {{"comment", "orders <placed> & \"paid\""},
                       {"rows", 1234.5 * i},
                       {"columns", {"id", "customer_id", "total", "created_at"}},
                       {"nullable", i % 2 == 0}};
    resources.push_back(std::move(r));
  }
  return doc;
}

void BM_WriteJSONIndented(benchmark::State& state) {
  const auto doc = SampleDocument();
  // Output sizes are summed across all iterations, so the bytes-per-second figure measures the
  // output produced, not the input.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = WriteJSON(doc, 2);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteJSONIndented);

void BM_NlohmannDumpIndented(benchmark::State& state) {
  const auto doc = SampleDocument();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump(2);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDumpIndented);

void BM_FormatFloatJSON(benchmark::State& state) {
  double d = 0.1;
  for (auto _ : state) {
    // d grows by 1.37 on every iteration, so each call formats a different value, and no result
    // can be computed once and reused.
    benchmark::DoNotOptimize(FormatFloatJSON(d));
    d += 1.37;
  }
}
BENCHMARK(BM_FormatFloatJSON);

void BM_TabWriter(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    // A thousand rows of four tab-separated cells. Row 3, for example, is
    // "resource_3\ttable\t21\tok\n".
    text += "resource_" + std::to_string(i) + "\ttable\t" + std::to_string(i * 7) + "\tok\n";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(TabWriter::Format(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TabWriter);

void BM_Crc32(benchmark::State& st) {
  // 5 << 20 is 5,242,880 bytes of one repeated character.
  const std::string data(5 << 20, 'q');
  std::uint32_t crc = 0;
  for (auto _ : st) {
    if (st.range(0) == 0) {
      // Each result seeds the next call, chaining the checksums across iterations so that no call
      // is independent of the previous one.
      crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    } else {
      crc = quodra::base::Crc32(crc, data.data(), data.size());
    }
    benchmark::DoNotOptimize(crc);
  }
  st.SetLabel(st.range(0) == 0 ? "zlib" : "folding");
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Crc32)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
