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
#include <vector>

#include "base/json.h"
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

// ---- reading the resources on several threads ----
//
// A document's resources are most of its text. This thread checks the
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

void DecodeResources(base::JsonReader& r, std::vector<ResourceState>& out) {
  out.clear();
  if (r.TryNull()) return;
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
