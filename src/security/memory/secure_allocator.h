// Locked memory for small secrets, kept out of the ordinary heap.
//
// Each region is one anonymous private mapping of whole pages, locked into
// physical memory (mlock), with a 32-byte guard area at each end holding the
// pattern EF BE AD DE (0xDEADBEEF little-endian) eight times. The usable
// bytes between the guards are random until written. Freeing a region wipes
// its usable bytes (0x00, 0xFF, 0xAA, 0x55, then random), unlocks and unmaps
// it. Every allocator counts the bytes of its mappings against a cap (128 MiB
// by default).
//
// Layout of a mapping of T bytes (T: the request plus 64, rounded up to
// whole pages):
//   [0, 32)        guard before
//   [32, T - 32)   usable bytes (Size() == T - 64)
//   [T - 32, T)    guard after
//
// Ownership: the allocator keeps every region it made until FreeSecure (or
// its own destruction, which frees what is left). Callers share the region
// object; once freed, the object refuses reads and writes. A region object
// that outlives its mapping is harmless: it never touches the memory again.
//
// Thread-safety: any thread may call any operation. Lock order: the
// allocator's lock before a region's lock; a region's lock is never held
// while calling into the allocator.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quodra::security::memory {

// The default cap on the bytes an allocator keeps locked.
inline constexpr std::int64_t kMaxLockedBytes = 134217728;  // 128 MiB
// Bytes of each guard area.
inline constexpr std::size_t kGuardSize = 32;
// A region refuses reads after this many.
inline constexpr std::int64_t kRegionMaxAccess = 1000;
// Regions the cleanup queue holds at most.
inline constexpr std::size_t kCleanupQueueCapacity = 100;

// Fills `out` from the system's cryptographically strong random source.
base::Error FillRandom(std::span<std::uint8_t> out);
// Overwrites `bytes` in a way the compiler may not drop as a dead store.
void SecureZero(std::span<std::uint8_t> bytes);

class SecureAllocator;

class LockedMemoryRegion {
 public:
  ~LockedMemoryRegion();
  LockedMemoryRegion(const LockedMemoryRegion&) = delete;
  LockedMemoryRegion& operator=(const LockedMemoryRegion&) = delete;

  // A copy of all usable bytes; counts as one read, refused ones included.
  // Errors: "memory region has been wiped", "memory region is not locked",
  // "memory region access limit exceeded" (read 1001 and every later one).
  base::Result<std::vector<std::uint8_t>> GetMemoryRegion();
  // Clears the usable bytes to zero and copies `data` to their start; not a
  // read. Errors: "cannot write to wiped memory region", "memory region is
  // not locked", "data size (N) exceeds memory region size (M)".
  base::Error WriteToMemoryRegion(std::span<const std::uint8_t> data);

  bool IsLocked() const;  // locked and not wiped
  bool IsWiped() const;
  std::size_t Size() const;  // usable bytes

  const std::string& id() const { return id_; }
  const std::string& purpose() const { return purpose_; }
  std::chrono::system_clock::time_point allocatedAt() const { return allocatedAt_; }
  std::int64_t accessCount() const;
  // The copies of the guard patterns written at allocation.
  const std::array<std::uint8_t, kGuardSize>& guardBefore() const { return guardBefore_; }
  const std::array<std::uint8_t, kGuardSize>& guardAfter() const { return guardAfter_; }
  // The whole mapping, guard areas included, for inspection; empty once
  // freed. Valid only while the region is not freed.
  std::span<const std::uint8_t> mapping() const;

 private:
  friend class SecureAllocator;
  LockedMemoryRegion() = default;

  // Overwrites the usable bytes five times; nothing when already wiped.
  // Caller holds mu_ exclusively.
  void SecureWipe();
  std::uint8_t* usable() const { return base_ + kGuardSize; }

  std::string id_;
  std::string purpose_;
  std::uint8_t* base_ = nullptr;  // start of the mapping
  std::size_t mappingLength_ = 0;
  std::size_t size_ = 0;
  bool locked_ = false;
  bool isWiped_ = false;
  std::array<std::uint8_t, kGuardSize> guardBefore_{};
  std::array<std::uint8_t, kGuardSize> guardAfter_{};
  std::chrono::system_clock::time_point allocatedAt_;
  std::int64_t accessCount_ = 0;
  std::int64_t maxAccess_ = kRegionMaxAccess;
  mutable std::shared_mutex mu_;
};

struct AllocatorOptions {
  // Cap on the bytes of all mappings together.
  std::int64_t maxLocked = kMaxLockedBytes;
  // Page size used for the mappings' lengths; 0: the system's. Must be a
  // multiple of the system's page size.
  std::size_t pageSize = 0;
};

class SecureAllocator {
 public:
  explicit SecureAllocator(AllocatorOptions options = {});
  // Stops the cleanup worker and frees every region still registered.
  ~SecureAllocator();
  SecureAllocator(const SecureAllocator&) = delete;
  SecureAllocator& operator=(const SecureAllocator&) = delete;

  // A new locked region of at least `size` usable bytes. Errors:
  // "secure memory allocation would exceed limit (N bytes)", "failed to
  // allocate secure memory: failed to mmap secure memory: ...", "failed to
  // lock memory pages: ...", "failed to initialize secure memory: ...". A
  // failure leaves the allocator unchanged.
  base::Result<std::shared_ptr<LockedMemoryRegion>> AllocateSecure(std::int64_t size,
                                                                   std::string purpose);
  // Wipes, unlocks and unmaps `region` and unregisters it. Freeing a region
  // that is already freed does nothing and succeeds. Errors: "cannot free nil
  // memory region", "failed to unlock and free memory: ...".
  base::Error FreeSecure(const std::shared_ptr<LockedMemoryRegion>& region);
  // Hands `region` to the background cleanup worker, which frees it soon.
  // False when the queue already holds kCleanupQueueCapacity regions.
  bool QueueForCleanup(std::shared_ptr<LockedMemoryRegion> region);

  std::size_t pageSize() const { return pageSize_; }
  std::int64_t maxLocked() const { return maxLocked_; }
  std::int64_t totalLocked() const;
  bool IsRegistered(const std::string& id) const;

  // The length of the mapping that serves a request of `size` bytes.
  static std::size_t MappingLength(std::int64_t size, std::size_t pageSize);

 private:
  void CleanupWorker(std::stop_token stop);

  const std::size_t pageSize_;
  const std::int64_t maxLocked_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<LockedMemoryRegion>> memoryRegions_;  // guarded by mu_
  std::int64_t totalLocked_ = 0;                                              // guarded by mu_

  // The cleanup queue; its worker starts with the first queued region and
  // stops with the allocator.
  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<std::shared_ptr<LockedMemoryRegion>> queue_;  // guarded by queueMu_
  std::jthread worker_;                                   // guarded by queueMu_
};

std::unique_ptr<SecureAllocator> NewSecureAllocator(AllocatorOptions options = {});

}  // namespace quodra::security::memory
