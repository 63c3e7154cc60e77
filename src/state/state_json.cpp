#include "state/state_json.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/large_buffer.h"
#include "base/parallel.h"
#include "state/enrichment_json.h"
#include "base/json_fields.h"
#include "state/resource_instance_json.h"

namespace quodra::state {

QUODRA_JSON_FIELDS(ResourceState,
    Always("type", &T::Type), Always("name", &T::Name), Always("provider", &T::Provider),
    Always("mode", &T::Mode), Always("pattern", &T::Pattern), Always("instances", &T::Instances),
    OmitEmpty("dependencies", &T::Dependencies), Always("quodra_managed", &T::QuodraManaged),
    OmitEmpty("lifecycle_policy", &T::LifecyclePolicy),
    OmitEmpty("discover_reference", &T::DiscoverReference),
    OmitEmpty("last_discovery_check", &T::LastDiscoveryCheck),
    OmitEmpty("discovery_status", &T::DiscoveryStatus), OmitEmpty("metadata", &T::Metadata));

QUODRA_JSON_FIELDS(Output,
    Always("value", &T::Value), Always("type", &T::Type), OmitEmpty("sensitive", &T::Sensitive),
    OmitEmpty("description", &T::Description));

QUODRA_JSON_FIELDS(BackendConfig,
    Always("type", &T::Type), Always("config", &T::Config));

QUODRA_JSON_FIELDS(LockInfo,
    Always("id", &T::ID), Always("operation", &T::Operation), Always("info", &T::Info),
    Always("who", &T::Who), Always("version", &T::Version), Always("created", &T::Created),
    Always("path", &T::Path));

// The document's members but its last one, "metadata", which is written by
// hand because it merges the free map with the typed enrichment record.
QUODRA_JSON_FIELDS(State,
    Always("version", &T::Version), Always("serial", &T::Serial), Always("lineage", &T::Lineage),
    OmitEmpty("terraform_version", &T::Terraform), Always("quodra_version", &T::Quodra),
    Always("resources", &T::Resources), OmitEmpty("outputs", &T::Outputs),
    Always("backend", &T::Backend), Always("created_at", &T::CreatedAt),
    Always("updated_at", &T::UpdatedAt));

// The resource list of a whole text is written on several threads: runs of
// resources are written apart, each from the place it takes in the
// document, and joined in order, which gives the text of writing them in
// turn. Text that goes out to a sink is written in turn, so that it never
// all waits in memory. (The field table's writer finds this overload by
// argument-dependent lookup, so it lives outside the unnamed namespace.)
//
// Runs are small enough for the allocator's reused memory, and a list is
// split when it has enough of them to be worth the threads (kept between
// calls, they cost little to hand work to): 1,024 tables of eight columns
// make about 600 KB of text.
constexpr std::size_t kEncodeRunResources = 64;
constexpr std::size_t kParallelEncodeResources = 16 * kEncodeRunResources;

void StreamJSON(base::JsonStream& out, const std::vector<ResourceState>& resources) {
  if (out.HasSink() || resources.size() < kParallelEncodeResources) {
    base::StreamJSON<ResourceState>(out, resources);
    return;
  }
  base::JsonWriter& w = out.writer();
  w.BeginArray();
  const std::size_t count = (resources.size() + kEncodeRunResources - 1) / kEncodeRunResources;
  std::vector<base::JsonStream> parts;
  parts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) parts.emplace_back(-1).writer() = w.Part(i > 0);
  base::ParallelFor(
      count,
      [&](std::size_t i) {
        const std::size_t end = std::min(resources.size(), (i + 1) * kEncodeRunResources);
        for (std::size_t k = i * kEncodeRunResources; k < end; ++k) {
          base::StreamJSON(parts[i], resources[k]);
        }
      },
      1);
  // The text grows once, to its size with the resources, rather than by
  // doubling through the parts.
  std::size_t bytes = 0;
  for (auto& part : parts) bytes += part.writer().text().size();
  base::MakeRoom(w.text(), bytes + 64 * 1024);
  for (auto& part : parts) w.Append(std::move(part.writer()));
  w.EndArray();
}

namespace {

constexpr std::string_view kMetadataKey = "metadata";

// Moves a generic "enrichment" object of `s.Metadata` into the typed record.
// An object that does not fit the record stays where it is.
void AdoptEnrichment(State& s) {
  auto it = s.Metadata.find(kEnrichmentKey);
  if (it == s.Metadata.end() || !it->second.is_map()) return;
  const std::string text = base::WriteJSON(it->second);
  StateEnrichment record;
  if (base::JsonReader::Read(text, [&record](base::JsonReader& r) { DecodeJSON(r, record); })) {
    return;
  }
  s.Metadata.erase(it);
  s.Enrichment = std::move(record);
}

// Whether the document has a "metadata" object to write.
bool HasMetadata(const State& s) { return !s.Metadata.empty() || s.Enrichment; }

// Visits the members of the "metadata" object in the order they are
// written: the free entries by key, with the enrichment record (while set)
// in its key's place instead of any free entry under that key.
template <typename Entry, typename Enrichment>
void VisitMetadata(const State& s, Entry entry, Enrichment enrichment) {
  bool enrichmentWritten = !s.Enrichment;
  for (const auto& [key, value] : s.Metadata) {
    if (s.Enrichment) {
      if (key == kEnrichmentKey) continue;
      if (!enrichmentWritten && key > std::string_view(kEnrichmentKey)) {
        enrichment(*s.Enrichment);
        enrichmentWritten = true;
      }
    }
    entry(key, value);
  }
  if (!enrichmentWritten) enrichment(*s.Enrichment);
}

void StreamState(base::JsonStream& out, const State& s) {
  base::JsonWriter& w = out.writer();
  w.BeginObject();
  StreamMembers(out, s);
  if (HasMetadata(s)) {
    w.Key(kMetadataKey);
    w.BeginObject();
    VisitMetadata(
        s,
        [&](const std::string& key, const base::Value& value) {
          w.Key(key);
          w.Write(value);
          out.Checkpoint();
        },
        [&](const StateEnrichment& e) {
          w.Key(kEnrichmentKey);
          StreamJSON(out, e);
          out.Checkpoint();
        });
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

nlohmann::ordered_json StateToJSON(const State& s) {
  nlohmann::ordered_json out = base::EncodeJSON<State>(s);
  if (!HasMetadata(s)) return out;
  auto meta = nlohmann::ordered_json::object();
  VisitMetadata(
      s, [&](const std::string& key, const base::Value& value) { meta[key] = base::ToJSON(value); },
      [&](const StateEnrichment& e) { meta[kEnrichmentKey] = EncodeJSON(e); });
  out[std::string(kMetadataKey)] = std::move(meta);
  return out;
}

namespace {

// ---- reading streamed resources on several threads ----
//
// A document's resources are most of its text. Pulling the text from a
// source, the reader holds only a window of it, so this thread checks the
// array's text, resource by resource, and hands runs of about kBatchBytes
// of it to worker threads, which decode them into records; the records are
// then put together in order. The result, and on malformed input the error,
// is the one reading it all in order would give: the text was checked, so
// the workers can only meet values of the wrong kind, and the first error
// in the text wins, as it does when reading in order.

constexpr std::size_t kBatchBytes = 256 * 1024;

// A run of consecutive resources ("{...}, {...}") and what became of it.
struct ResourceBatch {
  std::string storage;  // the text, when it had to be copied out of the reader
  std::string_view text;
  std::size_t offset = 0;  // of the text in the document
  std::vector<ResourceState> resources;
  std::optional<base::JsonReader::Failure> error;
};

void DecodeBatch(ResourceBatch& b) {
  b.error = base::JsonReader::ReadPiece(b.text, b.offset, [&b](base::JsonReader& r) {
    do {
      DecodeJSON(r, b.resources.emplace_back());
    } while (r.TryConsume(','));
    r.ExpectEnd();
  });
  // The text is not needed any more: let it go before the other batches.
  b.text = {};
  std::string().swap(b.storage);
}

// Worker threads that decode the batches handed to them, with a bounded
// number waiting, so that the text copied out stays small.
class BatchPool {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit BatchPool(unsigned threads) : limit_(threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    } catch (...) {
      Close();  // the threads started so far end, and are joined
      throw;
    }
  }
  ~BatchPool() { Close(); }

  void Submit(std::unique_ptr<ResourceBatch> batch) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < limit_; });
    queue_.push_back(batch.get());
    batches_.push_back(std::move(batch));
    work_.notify_one();
  }

  // Waits for every batch; the batches in the order they were handed over.
  std::vector<std::unique_ptr<ResourceBatch>> Finish() {
    Close();
    threads_.clear();  // joins
    return std::move(batches_);
  }

 private:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
  }

  void Work() {
    for (;;) {
      ResourceBatch* batch = nullptr;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = queue_.front();
        queue_.pop_front();
      }
      space_.notify_one();
      DecodeBatch(*batch);
    }
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<ResourceBatch*> queue_;
  bool closing_ = false;
  std::vector<std::unique_ptr<ResourceBatch>> batches_;  // owned here, used by the workers
  std::vector<std::jthread> threads_;                    // last: joined before the rest goes
};

unsigned DecodeThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(cores - 1, 8u) : 0;
}

// The first error among the batches, in text order.
const base::JsonReader::Failure* FirstError(const std::vector<std::unique_ptr<ResourceBatch>>& batches) {
  for (const auto& b : batches) {
    if (b->error) return &*b->error;
  }
  return nullptr;
}

// Reads the resources from a reader that pulls its text from a source.
void DecodeStreamedResources(base::JsonReader& r, std::vector<ResourceState>& out) {
  r.BeginArray();
  unsigned threads = DecodeThreads();
  std::optional<BatchPool> pool;
  std::vector<std::unique_ptr<ResourceBatch>> batches;  // decoded here, without a pool
  std::unique_ptr<ResourceBatch> batch;                  // being read
  std::size_t lastEnd = 0;                               // just past its last whole resource
  std::size_t elementStart = 0;
  bool inElement = false;
  auto handOn = [&] {
    if (!pool && threads > 0 && batch->text.size() >= kBatchBytes) {
      try {
        pool.emplace(threads);
      } catch (const std::system_error&) {
        threads = 0;  // no threads to be had: read it all here
      }
    }
    if (pool) {
      pool->Submit(std::move(batch));
    } else {
      DecodeBatch(*batch);
      batches.push_back(std::move(batch));
    }
  };
  const std::optional<base::JsonReader::Failure> syntax = r.Try([&] {
    while (r.NextElement()) {
      if (!batch) {
        batch = std::make_unique<ResourceBatch>();
        batch->offset = r.Offset();
        r.BeginCapture();
      }
      elementStart = r.Offset();
      inElement = true;
      r.Skip();
      inElement = false;
      lastEnd = r.Offset();
      if (lastEnd - batch->offset >= kBatchBytes) {
        batch->text = r.EndCapture(batch->storage);
        handOn();
      }
    }
    if (batch) {
      // The capture ran on to the array's end: keep the resources only.
      batch->text = r.EndCapture(batch->storage).substr(0, lastEnd - batch->offset);
      handOn();
    }
  });
  if (pool) batches = pool->Finish();
  if (const base::JsonReader::Failure* first = FirstError(batches)) r.Fail(*first);
  if (syntax) {
    if (batch) {
      // The resources before the bad place may hold an earlier value of the
      // wrong kind, and so may the resource it is in, read as a record.
      const std::string_view text = r.EndCapture(batch->storage, true);
      ResourceBatch whole;
      whole.offset = batch->offset;
      whole.text = text.substr(0, lastEnd > batch->offset ? lastEnd - batch->offset : 0);
      if (!whole.text.empty()) DecodeBatch(whole);
      if (whole.error) r.Fail(*whole.error);
      if (inElement) {
        auto kind = base::JsonReader::ReadPiece(
            text.substr(elementStart - batch->offset), elementStart,
            [](base::JsonReader& element) {
              ResourceState ignored;
              DecodeJSON(element, ignored);
            });
        if (kind && kind->offset <= syntax->offset) r.Fail(*kind);
      }
    }
    r.Fail(*syntax);
  }
  std::size_t total = 0;
  for (const auto& b : batches) total += b->resources.size();
  out.reserve(total);
  for (auto& b : batches) std::move(b->resources.begin(), b->resources.end(), std::back_inserter(out));
}

// ---- reading the resources of a whole text on several threads ----
//
// With the whole text in hand the resource list is cut without reading it
// first: each cut is a guess at a place where a resource begins, found by
// the way the document writes resources, and the runs between the cuts are
// decoded on several threads at once. Reading a run proves the guess at its
// end: a run is read as whole resources separated by commas and must end
// exactly at the comma before the next cut. As the first run starts where
// the list starts, every cut is then a real one and the records are those
// of reading in order. Any run that fails, a wrong guess or a fault in the
// text alike, sends the whole list back to be read in order, which meets
// the first fault and names it as reading in order does.

constexpr std::size_t kParallelResourceBytes = 256 * 1024;
constexpr std::size_t kResourceRunBytes = 128 * 1024;
// Less than a resource as the tool writes it takes, keys and all.
constexpr std::size_t kSmallResourceBytes = 64;

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first key of the first resource of the list `text` starts, when it
// is one a resource can start with: "type" as the tool writes resources,
// "mode" in a document PostgreSQL kept as jsonb, which gives keys back
// ordered by length, then bytes. Empty otherwise.
std::string_view FirstResourceKey(std::string_view text) {
  std::size_t q = 0;
  while (q < text.size() && IsBlank(text[q])) ++q;
  if (q >= text.size() || text[q] != '{') return {};
  ++q;
  while (q < text.size() && IsBlank(text[q])) ++q;
  for (std::string_view key : {"\"type\"", "\"mode\""}) {
    if (text.substr(q, key.size()) == key) return key;
  }
  return {};
}

// The position of the comma before the next place at or after `from` in
// `text` that looks like the start of a resource, or npos. A resource
// starts as the first one of the list does, with `firstKey` (see
// FirstResourceKey), whose value is followed by "name": {"type": "...",
// "name": ... or {"mode": "...", "name": ...; it follows the resource
// before it as "}, {". Little else in a document looks like that: a quote
// right after a brace opens a key (inside a string it would be escaped),
// and in either order value maps keep their keys sorted, which never puts
// "name" right after a first "type", and rarely after a first "mode". A
// wrong guess costs only the time of reading in order.
std::size_t FindResourceCut(std::string_view text, std::size_t from, std::string_view firstKey) {
  constexpr std::string_view kName = "\"name\"";
  for (std::size_t at = from; (at = text.find('{', at)) != std::string_view::npos; ++at) {
    std::size_t p = at;
    auto back = [&](char c) {
      while (p > 0 && IsBlank(text[p - 1])) --p;
      if (p == 0 || text[p - 1] != c) return false;
      --p;
      return true;
    };
    if (!back(',')) continue;
    const std::size_t comma = p;
    if (!back('}')) continue;
    std::size_t q = at + 1;
    auto ahead = [&](char c) {
      while (q < text.size() && IsBlank(text[q])) ++q;
      if (q >= text.size() || text[q] != c) return false;
      ++q;
      return true;
    };
    while (q < text.size() && IsBlank(text[q])) ++q;
    if (text.substr(q, firstKey.size()) != firstKey) continue;
    q += firstKey.size();
    if (!ahead(':') || !ahead('"')) continue;
    // Past the value's closing quote.
    for (;;) {
      q = text.find_first_of("\"\\", q);
      if (q == std::string_view::npos || text[q] == '"') break;
      q += 2;
    }
    if (q == std::string_view::npos) return q;
    ++q;
    if (!ahead(',')) continue;
    while (q < text.size() && IsBlank(text[q])) ++q;
    if (text.substr(q, kName.size()) != kName) continue;
    return comma;
  }
  return std::string_view::npos;
}

// One run of resources and the records read from it.
struct ResourceRun {
  std::size_t at = 0;  // where its text starts, counted as its reader counts
  std::string_view text;
  std::vector<ResourceState> resources;
  std::size_t end = 0;  // the last run: where the list's closing ']' is
  bool ok = false;
};

// Reads `run` as whole resources separated by commas, which must fill its
// text, or for the `last` run of a list run up to the list's closing ']'.
// `depth`: the objects and arrays around the resources.
void ReadRun(ResourceRun& run, std::size_t depth, bool last) {
  try {
    const auto failure = base::JsonReader::ReadPiece(
        run.text, run.at,
        [&run, last](base::JsonReader& p) {
          const std::size_t from = p.Offset();
          DecodeJSON(p, run.resources.emplace_back());
          // The resources of a run are mostly of a size: room for them
          // all at once, judged by the first.
          const std::size_t first = std::max<std::size_t>(p.Offset() - from, kSmallResourceBytes);
          run.resources.reserve(run.text.size() / first * 5 / 4 + 1);
          while (p.TryConsume(',')) DecodeJSON(p, run.resources.emplace_back());
          if (!last) {
            p.ExpectEnd();
          } else if (p.Peek() == ']') {
            run.end = p.Offset();
          } else {
            p.Fail("expected the end of the list");
          }
        },
        depth);
    run.ok = !failure;
  } catch (...) {
    // (An allocation failure, say: reading in order meets it again.)
  }
  run.text = {};
}

// Cuts the list text `list`, which starts at the list's first resource
// (`listAt` as the reader counts), into runs of about `runBytes`, the last
// one reaching to the end of `list`, and adds them to `runs`.
void CutRuns(std::string_view list, std::size_t runBytes, std::string_view firstKey, std::size_t listAt,
             std::deque<ResourceRun>& runs) {
  std::size_t start = 0;
  for (std::size_t cut; (cut = FindResourceCut(list, start + runBytes, firstKey)) != std::string_view::npos;
       start = cut + 1) {
    ResourceRun& run = runs.emplace_back();
    run.at = listAt + start;
    run.text = list.substr(start, cut - start);
  }
  ResourceRun& run = runs.emplace_back();
  run.at = listAt + start;
  run.text = list.substr(start);
}

// Puts the records of `runs`, read from the list the reader has just
// entered, into `out` in order and moves the reader past the list, when
// every run was read and the list ends within the reader's text. `listAt`:
// where the list's first resource starts, counted as the runs count. False,
// with `out` and the reader untouched, otherwise.
bool JoinRuns(base::JsonReader& r, std::string_view rest, std::size_t listAt, std::deque<ResourceRun>& runs,
              std::vector<ResourceState>& out) {
  if (runs.empty() || !std::all_of(runs.begin(), runs.end(), [](const ResourceRun& run) { return run.ok; })) {
    return false;
  }
  if (runs.back().end < listAt || runs.back().end - listAt >= rest.size()) return false;
  // Each run's records move to their place on a thread of their own.
  std::vector<std::size_t> at{0};
  at.reserve(runs.size() + 1);
  for (const auto& run : runs) at.push_back(at.back() + run.resources.size());
  out.resize(at.back());
  base::ParallelFor(
      runs.size(),
      [&](std::size_t i) {
        std::move(runs[i].resources.begin(), runs[i].resources.end(), out.begin() + static_cast<std::ptrdiff_t>(at[i]));
        std::vector<ResourceState>().swap(runs[i].resources);
      },
      1);
  r.Advance(runs.back().end - listAt);
  (void)r.NextElement();  // the closing ']'
  return true;
}

// The runs of a resource list read while its text arrived
// (IncrementalStateDecoder), offered to the decoding of the whole document
// on the same thread: they are taken when the document's list starts at
// `list` and lies `depth` deep.
struct ArrivedRuns {
  const char* list = nullptr;
  std::size_t listAt = 0;
  std::size_t depth = 0;
  std::deque<ResourceRun>* runs = nullptr;
};
thread_local ArrivedRuns* tArrivedRuns = nullptr;

// Reads the list whose '[' the reader has just passed, in runs on several
// threads, into `out`, and moves the reader past it. False, with the reader
// where it was, when the list is short or any run fails: the caller then
// reads it in order.
bool DecodeResourceRuns(base::JsonReader& r, std::vector<ResourceState>& out) {
  ArrivedRuns* const arrived = std::exchange(tArrivedRuns, nullptr);
  if (r.Peek() == ']') return false;
  const std::optional<std::string_view> rest = r.Rest();
  if (!rest) return false;
  if (arrived != nullptr && arrived->list == rest->data() && arrived->depth == r.Depth() &&
      JoinRuns(r, *rest, arrived->listAt, *arrived->runs, out)) {
    return true;
  }
  if (rest->size() < kParallelResourceBytes) return false;
  const std::string_view firstKey = FirstResourceKey(*rest);
  if (firstKey.empty()) return false;
  std::deque<ResourceRun> runs;
  const std::size_t offset = r.Offset();
  CutRuns(*rest, kResourceRunBytes, firstKey, offset, runs);
  if (runs.size() < 2) return false;
  const std::size_t depth = r.Depth();
  // The runs are read on other threads while this one waits: the records
  // then come from their allocator arenas alone, and the large list they
  // are moved into below stays where this thread's heap keeps it between
  // loads, instead of being handed back to the system and faulted in again
  // page by page.
  base::ParallelForOnHelpers(runs.size(), [&](std::size_t i) { ReadRun(runs[i], depth, i + 1 == runs.size()); });
  return JoinRuns(r, *rest, offset, runs, out);
}

// ---- reading the resources while the text arrives ----
//
// The list is looked for as the text comes: the first "resources" key
// followed by a '['. From there, each time about kArrivingRunBytes more of
// it have come, a cut is looked for as above and the run before it goes to
// a helper thread. At the end the rest is cut into smaller runs, so that
// the last ones finish together. Whether the guessed list is the
// document's own is settled when the document is read: the runs are taken
// only when the list starts at the same place and depth, and only as a
// whole, proven as above.

constexpr std::size_t kArrivingRunBytes = 64 * 1024;
constexpr std::size_t kFinalRunBytes = 32 * 1024;
// How far back from the end of the text a cut is looked for again when more
// text comes: a place whose look ahead was cut short by the end.
constexpr std::size_t kCutLookBack = 4096;
// What the list's first resource must show before its first key is judged.
constexpr std::size_t kFirstKeyBytes = 16;

}  // namespace

// The document as a whole, with its metadata (defined below).
void DecodeJSON(base::JsonReader& r, State& s);

struct IncrementalStateDecoder::Arrival {
  explicit Arrival(std::size_t depth) : depth(depth) {}

  std::string_view Text() const { return {buffer.get(), size}; }

  // Makes room for `extra` more bytes; runs being read finish before the
  // text moves.
  void Ensure(std::size_t extra) {
    if (capacity - size >= extra) return;
    tasks.Wait();
    const std::size_t grown = std::max({size + extra, 2 * capacity, std::size_t{64} << 10});
    auto moved = std::make_unique_for_overwrite<char[]>(grown);
    base::AdviseHugePages(moved.get(), grown);
    std::copy_n(buffer.get(), size, moved.get());
    buffer = std::move(moved);
    capacity = grown;
  }

  // Looks for the list in the text so far.
  void FindList() {
    constexpr std::string_view kKey = "\"resources\"";
    const std::string_view t = Text();
    for (;;) {
      const std::size_t k = t.find(kKey, scanned);
      if (k == std::string_view::npos) {
        scanned = std::max(scanned, size >= kKey.size() ? size - kKey.size() + 1 : 0);
        return;
      }
      std::size_t q = k + kKey.size();
      // Past blanks and `c`; false when the text ends first.
      const auto past = [&](char c) {
        while (q < size && IsBlank(t[q])) ++q;
        if (q >= size || t[q] != c) return false;
        ++q;
        return true;
      };
      if (!past(':')) {
        if (q >= size) {
          scanned = k;  // the rest is still to come
          return;
        }
        scanned = k + 1;  // a string "resources", not a key
        continue;
      }
      if (!past('[')) {
        if (q >= size) {
          scanned = k;
        } else {
          given = true;  // no list where the key is: nothing to guess
        }
        return;
      }
      while (q < size && IsBlank(t[q])) ++q;
      if (size - q < kFirstKeyBytes && !ended) {
        scanned = k;
        return;
      }
      firstKey = FirstResourceKey(t.substr(q));
      if (firstKey.empty()) {
        given = true;
        return;
      }
      listAt = next = searched = q;
      return;
    }
  }

  // Hands the run of resources from `next` to `cut` to a helper (the last
  // one: to the end of the text).
  void Hand(std::size_t cut, bool last) {
    ResourceRun& run = runs.emplace_back();
    run.at = next;
    run.text = Text().substr(next, last ? std::string_view::npos : cut - next);
    tasks.Add([&run, depth = depth + 2, last] { ReadRun(run, depth, last); });
    next = cut + 1;
    searched = next;
  }

  // Hands on the runs that have come whole.
  void Look() {
    if (given || ended) return;
    if (listAt == std::string_view::npos) FindList();
    if (listAt == std::string_view::npos || given) return;
    const std::string_view t = Text();
    for (;;) {
      const std::size_t from = std::max(next + kArrivingRunBytes, searched);
      if (from >= size) return;
      const std::size_t cut = FindResourceCut(t, from, firstKey);
      if (cut == std::string_view::npos) {
        searched = std::max(from, size > kCutLookBack ? size - kCutLookBack : 0);
        return;
      }
      Hand(cut, false);
    }
  }

  // The text is complete: hands on the rest of the list, in smaller runs.
  void End() {
    if (ended) return;
    ended = true;
    if (!given && listAt == std::string_view::npos) FindList();
    if (given || listAt == std::string_view::npos) return;
    const std::string_view t = Text();
    // A short list is read in order, as DecodeState reads it.
    if (runs.empty() && size - listAt < kParallelResourceBytes) return;
    for (std::size_t cut; (cut = FindResourceCut(t, next + kFinalRunBytes, firstKey)) != std::string_view::npos;) {
      Hand(cut, false);
    }
    Hand(size, true);
  }

  const std::size_t depth;
  std::unique_ptr<char[]> buffer;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool ended = false;
  bool given = false;  // no list to guess at, or its runs were used
  // The list as guessed: where the search for it goes on, where its first
  // resource starts and the key it starts with, where the next run starts,
  // and where the next cut is looked for.
  std::size_t scanned = 0;
  std::size_t listAt = std::string_view::npos;
  std::string_view firstKey;
  std::size_t next = 0;
  std::size_t searched = 0;
  std::deque<ResourceRun> runs;
  // Last, so that it is destroyed first: no run is read once the rest goes.
  base::HelperTasks tasks;
};

IncrementalStateDecoder::IncrementalStateDecoder(std::size_t depth) : arrival_(std::make_unique<Arrival>(depth)) {}

IncrementalStateDecoder::~IncrementalStateDecoder() = default;

void IncrementalStateDecoder::Reserve(std::uint64_t bytes) {
  constexpr std::uint64_t kMostReserved = std::uint64_t{256} << 20;
  bytes = std::min(bytes, kMostReserved);
  if (bytes > arrival_->size) arrival_->Ensure(static_cast<std::size_t>(bytes) - arrival_->size);
}

void IncrementalStateDecoder::Append(std::string_view piece) {
  std::copy_n(piece.data(), piece.size(), Room(piece.size()));
  Grow(piece.size());
}

char* IncrementalStateDecoder::Room(std::size_t bytes) {
  arrival_->Ensure(bytes);
  return arrival_->buffer.get() + arrival_->size;
}

void IncrementalStateDecoder::Grow(std::size_t bytes) {
  arrival_->size += std::min(bytes, arrival_->capacity - arrival_->size);
  arrival_->Look();
}

std::string_view IncrementalStateDecoder::Text() const { return arrival_->Text(); }

base::Result<State> IncrementalStateDecoder::Decode(std::string_view document) {
  Arrival& a = *arrival_;
  a.End();
  a.tasks.Wait();
  ArrivedRuns arrived;
  if (!a.given && !a.runs.empty()) {
    arrived = {a.buffer.get() + a.listAt, a.listAt, a.depth + 2, &a.runs};
    tArrivedRuns = &arrived;
  }
  State out{};
  const auto failure = base::JsonReader::ReadPiece(
      document, 0,
      [&out](base::JsonReader& r) {
        DecodeJSON(r, out);
        r.ExpectEnd();
      },
      a.depth);
  tArrivedRuns = nullptr;
  // Taken or not, the runs are not offered again.
  a.runs.clear();
  a.given = true;
  if (failure) return base::Error::New(failure->message);
  return out;
}

namespace {

void DecodeResources(base::JsonReader& r, std::vector<ResourceState>& out) {
  out.clear();
  if (r.TryNull()) return;
  if (!r.Rest()) {
    DecodeStreamedResources(r, out);
    return;
  }
  r.BeginArray();
  if (DecodeResourceRuns(r, out)) return;
  out.clear();
  while (r.NextElement()) DecodeJSON(r, out.emplace_back());
}

}  // namespace

void DecodeJSON(base::JsonReader& r, State& s) {
  if (r.TryNull()) return;
  r.BeginObject();
  std::string_view key;
  std::size_t next = 0;
  while (r.NextMember(key)) {
    if (key == "resources") {
      DecodeResources(r, s.Resources);
    } else if (key == kMetadataKey) {
      DecodeJSON(r, s.Metadata);
      s.Enrichment.reset();
      AdoptEnrichment(s);
    } else if (!DecodeMember(r, key, s, next)) {
      r.Skip();
    }
  }
}

std::string EncodeState(const State& state, int indent) {
  base::JsonStream out(indent);
  StreamState(out, state);
  return out.Take();
}

base::Error EncodeState(const State& state, int indent, const base::JsonStream::Sink& sink) {
  base::JsonStream out(indent, sink);
  StreamState(out, state);
  return out.Finish();
}

base::Result<State> DecodeState(std::string_view text) { return base::DecodeText<State>(text); }

base::Result<State> DecodeState(base::JsonReader::Source source) {
  return base::DecodeText<State>(std::move(source));
}

void StreamResource(base::JsonStream& out, const ResourceState& resource) { StreamJSON(out, resource); }

std::string EncodeLockInfo(const LockInfo& info, int indent) {
  base::JsonStream out(indent);
  StreamJSON(out, info);
  return out.Take();
}

base::Result<LockInfo> DecodeLockInfo(std::string_view text) {
  return base::DecodeText<LockInfo>(text);
}

}  // namespace quodra::state
