#include "platform/hcl/source_map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/hcl/unicode.h"

namespace quodra::platform::hcl {

namespace {

// Maps by number, read without locks: pages of slots, allocated on demand
// and never freed (the registry lives until the process ends, so that a
// map destroyed during static destruction still finds it). The table of
// pages and the pages come from calloc, which hands out large blocks as
// zero pages the system maps in only where a slot is written: a process
// with a few files keeps a few kilobytes of the table resident, not all of
// it. Slots are plain pointers read and written through std::atomic_ref.
class Registry {
 public:
  static Registry& Get() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = ::new (storage) Registry();  // never destroyed
    return *registry;
  }

  uint32_t Add(const SourceMap* map) {
    uint32_t id = next_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<const SourceMap*>(*Slot(id, true)).store(map, std::memory_order_release);
    return id;
  }
  void Remove(uint32_t id) {
    if (auto* slot = Slot(id, false)) {
      std::atomic_ref<const SourceMap*>(*slot).store(nullptr, std::memory_order_release);
    }
  }
  const SourceMap* Find(uint32_t id) {
    auto* slot = Slot(id, false);
    return slot == nullptr ? nullptr
                           : std::atomic_ref<const SourceMap*>(*slot).load(std::memory_order_acquire);
  }

 private:
  static constexpr uint32_t kPageBits = 16;
  static constexpr uint32_t kPages = 1u << (32 - kPageBits);
  static constexpr uint32_t kSlots = 1u << kPageBits;
  using MapPtr = const SourceMap*;

  Registry() : pages_(static_cast<MapPtr**>(std::calloc(kPages, sizeof(MapPtr*)))) {
    if (pages_ == nullptr) throw std::bad_alloc();
  }

  MapPtr* Slot(uint32_t id, bool create) {
    std::atomic_ref<MapPtr*> entry(pages_[id >> kPageBits]);
    MapPtr* page = entry.load(std::memory_order_acquire);
    if (page == nullptr) {
      if (!create) return nullptr;
      std::lock_guard<std::mutex> lock(mu_);
      page = entry.load(std::memory_order_acquire);
      if (page == nullptr) {
        page = static_cast<MapPtr*>(std::calloc(kSlots, sizeof(MapPtr)));  // lives as long as the process
        if (page == nullptr) throw std::bad_alloc();
        entry.store(page, std::memory_order_release);
      }
    }
    return &page[id & (kSlots - 1)];
  }

  std::atomic<uint32_t> next_{1};
  std::mutex mu_;
  MapPtr** pages_;  // kPages pages of kSlots slots each
};

}  // namespace

SourceMap::SourceMap(std::string_view filename, std::string_view source)
    : filename_(InternFilename(filename)), source_(source) {
  if (source.substr(0, 3) == "\xEF\xBB\xBF") bom_ = 3;
  id_ = Registry::Get().Add(this);
}

SourceMap::~SourceMap() { Registry::Get().Remove(id_); }

Pos SourceMap::PosAt(uint32_t byte) const {
  std::call_once(linesOnce_, [this] {
    lineStarts_.push_back(0);
    const char* p = source_.data();
    const char* end = p + source_.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      p = static_cast<const char*>(nl) + 1;
      lineStarts_.push_back(static_cast<uint32_t>(p - source_.data()));
    }
  });
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), byte);
  uint32_t line = static_cast<uint32_t>(it - lineStarts_.begin());
  uint32_t start = lineStarts_[line - 1];
  if (line == 1) start = std::min(std::max(start, bom_), byte);
  uint32_t column = 1 + static_cast<uint32_t>(CountGraphemes(source_.substr(start, byte - start)));
  return Pos{line, column, byte};
}

const Range& SourceMap::Resolved(uint32_t begin, uint32_t end) const {
  const uint64_t key = (static_cast<uint64_t>(begin) << 32) | end;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = resolved_.find(key);
  if (it == resolved_.end()) it = resolved_.emplace(key, Resolve(begin, end)).first;
  return it->second;
}

const SourceMap* FindSourceMap(uint32_t id) { return Registry::Get().Find(id); }

}  // namespace quodra::platform::hcl
