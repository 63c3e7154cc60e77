/*
 * Implements locked secret regions on anonymous mappings. AllocateSecure maps whole pages, locks
 * them, writes the guard pattern at both ends, fills the middle with random bytes and registers
 * the region by a generated id against the locked-byte cap. Reads and writes go through the
 * region's own shared mutex, while FreeSecure takes the allocator lock and then the region lock to
 * wipe, unlock, unmap and unregister. QueueForCleanup hands regions to a lazily started worker
 * thread that frees them one at a time, and the destructor stops that worker before freeing every
 * region still registered.
 */
#include "security/memory/secure_allocator.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quodra::security::memory {

namespace {

base::Error ErrnoError(int err) { return base::Error::New(std::strerror(err)); }

// Keeps the compiler from treating the bytes behind `p` as dead: every store
// before this point must reach memory.
inline void Barrier(void* p) { asm volatile("" : : "r"(p) : "memory"); }

void FillGuardPattern(std::array<std::uint8_t, kGuardSize>& guard) {
  static constexpr std::uint8_t kWord[4] = {0xEF, 0xBE, 0xAD, 0xDE};  // 0xDEADBEEF, little-endian
  for (std::size_t i = 0; i < guard.size(); ++i) guard[i] = kWord[i % 4];
}

// The id is "region_", 32 hex digits from 16 random bytes, "_" and the wall-clock nanoseconds, so
// it still varies when the random source fails and the bytes stay zero.
std::string GenerateRegionID() {
  std::uint8_t random[16] = {};
  (void)FillRandom(random);  // a failing source still leaves the time part
  std::string id = "region_";
  for (std::uint8_t b : random) id += fmt::format("{:02x}", b);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return id + "_" + std::to_string(nanos);
}

// Unlocks and unmaps a mapping; the error names the step that failed.
base::Error UnlockAndFree(void* addr, std::size_t length) {
  if (::munlock(addr, length) != 0) {
    return base::Error::Wrap(ErrnoError(errno), "failed to unlock memory pages");
  }
  if (::munmap(addr, length) != 0) {
    return base::Error::Wrap(
        base::Error::Wrap(ErrnoError(errno), "failed to munmap memory"), "failed to free memory");
  }
  return {};
}

}  // namespace

// getrandom may write fewer bytes than asked, so the loop advances by what each call wrote and
// repeats a call interrupted by a signal (EINTR).
base::Error FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void SecureZero(std::span<std::uint8_t> bytes) {
  // explicit_bzero is used because the compiler may drop a plain memset on memory that is not read
  // again; an empty span skips the call.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

// ---- LockedMemoryRegion ----

LockedMemoryRegion::~LockedMemoryRegion() {
  // A region is destroyed without a free only when nothing maps it any more
  // or when its allocator already freed it; wiping is then a no-op. The
  // check stays so that no path leaves a secret behind.
  std::unique_lock lock(mu_);
  if (!isWiped_ && base_ != nullptr) SecureWipe();
}

// The barrier after each memset keeps any of the four passes from being dropped as a store that
// the next pass overwrites. isWiped_ is not set here: FreeSecure sets it after unmapping.
void LockedMemoryRegion::SecureWipe() {
  if (isWiped_ || base_ == nullptr) return;
  std::uint8_t* p = usable();
  for (int fill : {0x00, 0xFF, 0xAA, 0x55}) {
    std::memset(p, fill, size_);
    Barrier(p);
  }
  (void)FillRandom(std::span<std::uint8_t>(p, size_));
  Barrier(p);
}

base::Result<std::vector<std::uint8_t>> LockedMemoryRegion::GetMemoryRegion() {
  std::unique_lock lock(mu_);
  if (isWiped_) return base::Error::New("memory region has been wiped");
  if (!locked_) return base::Error::New("memory region is not locked");
  // The count rises before the limit test, so with maxAccess_ 1000, reads 1 to 1000 succeed and
  // read 1001 and every later one fail while still being counted.
  ++accessCount_;
  if (maxAccess_ > 0 && accessCount_ > maxAccess_) {
    return base::Error::New("memory region access limit exceeded");
  }
  return std::vector<std::uint8_t>(usable(), usable() + size_);
}

base::Error LockedMemoryRegion::WriteToMemoryRegion(std::span<const std::uint8_t> data) {
  std::unique_lock lock(mu_);
  if (isWiped_) return base::Error::New("cannot write to wiped memory region");
  if (!locked_) return base::Error::New("memory region is not locked");
  if (data.size() > size_) {
    return base::Error::Format("data size ({}) exceeds memory region size ({})", data.size(), size_);
  }
  // Clearing every usable byte first means a shorter value leaves no tail of the previous one.
  std::memset(usable(), 0, size_);
  if (!data.empty()) std::memcpy(usable(), data.data(), data.size());
  return {};
}

bool LockedMemoryRegion::IsLocked() const {
  std::shared_lock lock(mu_);
  return locked_ && !isWiped_;
}

bool LockedMemoryRegion::IsWiped() const {
  std::shared_lock lock(mu_);
  return isWiped_;
}

std::size_t LockedMemoryRegion::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

std::int64_t LockedMemoryRegion::accessCount() const {
  std::shared_lock lock(mu_);
  return accessCount_;
}

std::span<const std::uint8_t> LockedMemoryRegion::mapping() const {
  std::shared_lock lock(mu_);
  if (isWiped_ || base_ == nullptr) return {};
  return {base_, mappingLength_};
}

// ---- SecureAllocator ----

SecureAllocator::SecureAllocator(AllocatorOptions options)
    : pageSize_(options.pageSize != 0 ? options.pageSize
                                      : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
      maxLocked_(options.maxLocked) {}

SecureAllocator::~SecureAllocator() {
  {
    // Stop is requested under queueMu_, but the join happens after the lock is released, because
    // the worker must take queueMu_ back to see the stop and return.
    std::unique_lock lock(queueMu_);
    if (worker_.joinable()) worker_.request_stop();
  }
  if (worker_.joinable()) worker_.join();
  // Regions are copied out under a shared lock and freed afterwards, since FreeSecure takes mu_
  // exclusively and a shared_mutex is not recursive.
  std::vector<std::shared_ptr<LockedMemoryRegion>> left;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, region] : memoryRegions_) left.push_back(region);
  }
  for (const auto& region : left) (void)FreeSecure(region);
}

std::unique_ptr<SecureAllocator> NewSecureAllocator(AllocatorOptions options) {
  return std::make_unique<SecureAllocator>(options);
}

// Rounds the request plus both guards up to whole pages. With 4096-byte pages, 74 bytes gives (74
// + 4096 + 63) / 4096 = 1 page, 4032 bytes still 1 page, and 4033 bytes 2 pages (8192). A request
// of -64 or less yields zero pages, so length 0.
std::size_t SecureAllocator::MappingLength(std::int64_t size, std::size_t pageSize) {
  const auto page = static_cast<std::int64_t>(pageSize);
  const std::int64_t pages = (size + page + 2 * static_cast<std::int64_t>(kGuardSize) - 1) / page;
  return static_cast<std::size_t>(pages > 0 ? pages * page : 0);
}

std::int64_t SecureAllocator::totalLocked() const {
  std::shared_lock lock(mu_);
  return totalLocked_;
}

bool SecureAllocator::IsRegistered(const std::string& id) const {
  std::shared_lock lock(mu_);
  return memoryRegions_.contains(id);
}

base::Result<std::shared_ptr<LockedMemoryRegion>> SecureAllocator::AllocateSecure(
    std::int64_t size, std::string purpose) {
  std::unique_lock lock(mu_);
  // The cap compares the request plus the guards, not the rounded mapping.
  if (size + totalLocked_ + 2 * static_cast<std::int64_t>(kGuardSize) > maxLocked_) {
    return base::Error::Format("secure memory allocation would exceed limit ({} bytes)", maxLocked_);
  }
  const std::size_t length = MappingLength(size, pageSize_);
  void* addr = length == 0 ? MAP_FAILED
                           : ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A zero length never reaches mmap; it is reported as EINVAL through the same error path as a
  // failed mapping.
  if (addr == MAP_FAILED) {
    const int err = length == 0 ? EINVAL : errno;
    return base::Error::Wrap(base::Error::Wrap(ErrnoError(err), "failed to mmap secure memory"),
                             "failed to allocate secure memory");
  }
  // Locking failure unmaps the fresh mapping; errno is saved before munmap can overwrite it.
  if (::mlock(addr, length) != 0) {
    const int err = errno;
    ::munmap(addr, length);
    return base::Error::Wrap(ErrnoError(err), "failed to lock memory pages");
  }
  // Locked pages must not be copied into a child process.
  ::madvise(addr, length, MADV_DONTFORK);

  auto region = std::shared_ptr<LockedMemoryRegion>(new LockedMemoryRegion());
  region->id_ = GenerateRegionID();
  auto* base = static_cast<std::uint8_t*>(addr);
  FillGuardPattern(region->guardBefore_);
  FillGuardPattern(region->guardAfter_);
  // The same patterns are kept in the region and written into the mapping's first and last 32
  // bytes, so mapping() can be compared with guardBefore() and guardAfter().
  std::memcpy(base, region->guardBefore_.data(), kGuardSize);
  std::memcpy(base + length - kGuardSize, region->guardAfter_.data(), kGuardSize);
  if (auto err = FillRandom(std::span<std::uint8_t>(base + kGuardSize, length - 2 * kGuardSize))) {
    (void)UnlockAndFree(addr, length);
    return base::Error::Wrap(err, "failed to initialize secure memory");
  }
  region->purpose_ = std::move(purpose);
  region->base_ = base;
  region->mappingLength_ = length;
  // The usable size is the whole rounded mapping minus the guards, often more than asked: 74 bytes
  // with 4096-byte pages gives 4032.
  region->size_ = length - 2 * kGuardSize;
  region->locked_ = true;
  region->allocatedAt_ = std::chrono::system_clock::now();
  memoryRegions_.emplace(region->id_, region);
  totalLocked_ += static_cast<std::int64_t>(length);
  return region;
}

base::Error SecureAllocator::FreeSecure(const std::shared_ptr<LockedMemoryRegion>& region) {
  if (!region) return base::Error::New("cannot free nil memory region");
  std::unique_lock lock(mu_);
  std::unique_lock regionLock(region->mu_);
  // An already freed region returns success without touching memory, so the cleanup worker and the
  // destructor can both reach one region.
  if (region->isWiped_ || region->base_ == nullptr) return {};
  region->SecureWipe();
  // The length is recomputed from size_. Since size_ is T - 64 and T is whole pages, MappingLength
  // returns T again (4032 gives 4096), the same amount AllocateSecure added to totalLocked_.
  const std::size_t length = MappingLength(static_cast<std::int64_t>(region->size_), pageSize_);
  if (auto err = UnlockAndFree(region->base_, length)) {
    return base::Error::Wrap(err, "failed to unlock and free memory");
  }
  auto it = memoryRegions_.find(region->id_);
  if (it != memoryRegions_.end() && it->second == region) {
    memoryRegions_.erase(it);
    totalLocked_ -= static_cast<std::int64_t>(length);
  }
  region->base_ = nullptr;
  region->isWiped_ = true;
  region->locked_ = false;
  return {};
}

bool SecureAllocator::QueueForCleanup(std::shared_ptr<LockedMemoryRegion> region) {
  std::unique_lock lock(queueMu_);
  // A full queue refuses instead of blocking; the caller still holds the region and can call
  // FreeSecure itself.
  if (queue_.size() >= kCleanupQueueCapacity) return false;
  queue_.push_back(std::move(region));
  if (!worker_.joinable()) {
    worker_ = std::jthread([this](std::stop_token stop) { CleanupWorker(stop); });
  }
  queueCv_.notify_one();
  return true;
}

void SecureAllocator::CleanupWorker(std::stop_token stop) {
  std::unique_lock lock(queueMu_);
  while (true) {
    // wait returns false only when stop is requested while the queue is empty, so regions queued
    // before the stop are still freed before the worker returns.
    if (!queueCv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
    std::shared_ptr<LockedMemoryRegion> region = std::move(queue_.front());
    queue_.pop_front();
    // queueMu_ is released during the free so QueueForCleanup is not held up by the wipe and
    // unmap.
    lock.unlock();
    (void)FreeSecure(region);
    lock.lock();
  }
}

}  // namespace quodra::security::memory
