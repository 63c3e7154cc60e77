/*
 * Keeps a string masked inside a locked region taken from one process-wide allocator. The value is
 * stored as a 4-byte little-endian length, 32 random pad bytes, then the value XORed with the pad,
 * and Get reverses this into a fresh std::string. The state lives in a shared Impl so that the
 * single ExpiryTimer thread can mark it expired through a weak reference, and the region is freed
 * when the last owner of Impl goes. Get checks expiry, the policy's access count and the region's
 * own read limit, and may write an audit line to standard output.
 */
#include "security/types/secure_string.h"

#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/value.h"
#include "security/memory/secure_allocator.h"

namespace quodra::security::types {

namespace {

using memory::LockedMemoryRegion;
using memory::SecureAllocator;

constexpr std::size_t kPadSize = 32;
constexpr std::size_t kHeaderSize = 4 + kPadSize;

// The process-wide allocator, made once. Strings keep it alive, so one that
// outlives the static still frees its region into a live allocator.
std::shared_ptr<SecureAllocator> GetSecureAllocator() {
  static std::shared_ptr<SecureAllocator> allocator = std::make_shared<SecureAllocator>();
  return allocator;
}

// One thread for every string's expiry: entries by due time, each calling
// back through a weak reference, so a destroyed string is never touched.
// The thread starts with the first entry and its waits end at once when the
// timer is destroyed.
class ExpiryTimer {
 public:
  using Callback = std::function<void()>;

  // Stop is requested under mu_, but the join happens outside it, because Run must take mu_ back
  // to notice the stop.
  ~ExpiryTimer() {
    {
      std::lock_guard lock(mu_);
      if (thread_.joinable()) thread_.request_stop();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t Schedule(std::chrono::steady_clock::time_point due, Callback callback) {
    std::lock_guard lock(mu_);
    // Tokens start at 1, so a SecureString whose timerToken_ is 0 has no pending expiry.
    const std::uint64_t token = ++next_;
    entries_.emplace(token, Entry{due, std::move(callback)});
    ++changes_;
    // The notify wakes Run, whose earliest due time may now be later than the new entry's.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    cv_.notify_all();
    return token;
  }

  void Cancel(std::uint64_t token) {
    std::lock_guard lock(mu_);
    if (entries_.erase(token) != 0) {
      ++changes_;
      cv_.notify_all();
    }
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    Callback callback;
  };

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      auto next = entries_.end();
      // A linear scan picks the earliest due entry; on a tie the lowest token wins because only a
      // strictly earlier time replaces it.
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (next == entries_.end() || it->second.due < next->second.due) next = it;
      }
      if (next == entries_.end()) {
        cv_.wait(lock, stop, [this] { return !entries_.empty(); });
        continue;
      }
      const auto due = next->second.due;
      if (std::chrono::steady_clock::now() < due) {
        // Any change of the entries may bring the next due time forward.
        const std::uint64_t seen = changes_;
        cv_.wait_until(lock, stop, due, [&] { return changes_ != seen; });
        continue;
      }
      // The entry is erased before its callback runs, and mu_ is dropped during the call, so the
      // callback can take a string's mutex while other threads schedule or cancel.
      Callback callback = std::move(next->second.callback);
      entries_.erase(next);
      lock.unlock();
      callback();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t next_ = 0;                  // guarded by mu_
  std::uint64_t changes_ = 0;               // guarded by mu_: schedules and cancels so far
  std::jthread thread_;                     // guarded by mu_
};

std::shared_ptr<ExpiryTimer> GetExpiryTimer() {
  static std::shared_ptr<ExpiryTimer> timer = std::make_shared<ExpiryTimer>();
  return timer;
}

std::mutex& AuditMutex() {
  static std::mutex mu;
  return mu;
}

// The line is formatted before the lock; the mutex only keeps whole lines from interleaving
// between threads.
void AuditSecureStringAccess(const SensitiveDataMetadata& metadata) {
  const std::string line =
      fmt::format("AUDIT: SecureString accessed - Purpose: {}, Classification: {}, Count: {}\n",
                  metadata.Purpose, metadata.Classification, metadata.AccessCount);
  std::lock_guard lock(AuditMutex());
  std::cout << line << std::flush;
}

}  // namespace

struct SecureString::Impl {
  std::shared_ptr<SecureAllocator> allocator;
  std::shared_ptr<LockedMemoryRegion> memoryRegion;
  SensitiveDataMetadata metadata;
  std::shared_ptr<AccessPolicy> accessPolicy;
  bool isExpired = false;
  std::int64_t originalLength = 0;
  std::shared_ptr<ExpiryTimer> timer;  // kept while an expiry is pending
  mutable std::shared_mutex mu;

  ~Impl() {
    // This runs when the last owner drops, which can be the timer thread while its callback holds
    // a locked weak reference.
    if (memoryRegion && memoryRegion->IsLocked()) (void)allocator->FreeSecure(memoryRegion);
  }
};

std::shared_ptr<AccessPolicy> DefaultAccessPolicy() { return std::make_shared<AccessPolicy>(); }

// For "abc" the output is 03 00 00 00, then 32 random pad bytes, then 'a'^pad[0], 'b'^pad[1],
// 'c'^pad[2], 39 bytes in all. From the 33rd character on, the pad repeats (index i % 32).
std::vector<std::uint8_t> SecureString::EncryptStringData(std::string_view value) {
  std::vector<std::uint8_t> out(kHeaderSize + value.size());
  const auto n = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // The source is taken as never failing; the design has no error for it.
  (void)memory::FillRandom(std::span<std::uint8_t>(out.data() + 4, kPadSize));
  for (std::size_t i = 0; i < value.size(); ++i) {
    out[kHeaderSize + i] = static_cast<std::uint8_t>(value[i]) ^ out[4 + i % kPadSize];
  }
  return out;
}

base::Result<std::string> SecureString::DecryptStringData(const std::vector<std::uint8_t>& data) {
  if (data.size() < kHeaderSize) return base::Error::New("encrypted data too short");
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  // The region returns all its usable bytes, including zeros past the stored data, so only the
  // length header says where the value ends. A length beyond the bytes present is refused.
  if (n > data.size() - kHeaderSize) return base::Error::New("invalid data length in encrypted data");
  std::string value(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    value[i] = static_cast<char>(data[kHeaderSize + i] ^ data[4 + i % kPadSize]);
  }
  return value;
}

base::Result<std::unique_ptr<SecureString>> SecureString::New(std::string_view value,
                                                              std::shared_ptr<AccessPolicy> policy) {
  if (!policy) policy = DefaultAccessPolicy();
  auto allocator = GetSecureAllocator();
  // The extra 64 bytes cover the 36-byte header, so the encoded value always fits. Page rounding
  // usually leaves more: a 10-byte value gets 4032 usable bytes with 4096-byte pages.
  auto region = allocator->AllocateSecure(static_cast<std::int64_t>(value.size()) + 64, "secure_string");
  if (!region.ok()) {
    return base::Error::Wrap(region.error(), "failed to allocate secure memory for SecureString");
  }
  std::vector<std::uint8_t> stored = EncryptStringData(value);
  base::Error written = (*region)->WriteToMemoryRegion(stored);
  memory::SecureZero(stored);
  if (written) {
    (void)allocator->FreeSecure(*region);
    return base::Error::Wrap(written, "failed to write encrypted data to memory region");
  }
  auto impl = std::make_shared<Impl>();
  impl->allocator = std::move(allocator);
  impl->memoryRegion = std::move(region).value();
  const base::Time now = base::Time::Now();
  impl->metadata.Classification = policy->Classification;
  impl->metadata.CreatedAt = now;
  impl->metadata.LastAccessed = now;
  impl->accessPolicy = policy;
  impl->originalLength = static_cast<std::int64_t>(value.size());
  std::unique_ptr<SecureString> s(new SecureString(impl));
  // A zero or negative ExpirationTime schedules nothing and leaves timerToken_ at 0.
  if (policy->ExpirationTime > std::chrono::nanoseconds::zero()) {
    impl->timer = GetExpiryTimer();
    // The callback holds only a weak reference, so a string destroyed before its due time is
    // neither kept alive nor touched.
    std::weak_ptr<Impl> weak = impl;
    s->timerToken_ = impl->timer->Schedule(
        std::chrono::steady_clock::now() + policy->ExpirationTime, [weak] {
          if (auto live = weak.lock()) {
            std::unique_lock lock(live->mu);
            live->isExpired = true;
          }
        });
  }
  return s;
}

base::Result<std::unique_ptr<SecureString>> NewSecureString(std::string_view value,
                                                            std::shared_ptr<AccessPolicy> policy) {
  return SecureString::New(value, std::move(policy));
}

SecureString::~SecureString() {
  if (impl_ && impl_->timer && timerToken_ != 0) impl_->timer->Cancel(timerToken_);
}

base::Result<std::string> SecureString::Get() {
  std::unique_lock lock(impl_->mu);
  if (impl_->isExpired) return base::Error::New("secure string has expired");
  const AccessPolicy& policy = *impl_->accessPolicy;
  // With MaxAccessCount 3, counts 0, 1 and 2 pass, so three reads succeed; the fourth finds 3 and
  // expires the string for good. A limit of zero or less means no policy limit, though the region
  // still refuses after 1000 reads.
  if (policy.MaxAccessCount > 0 && impl_->metadata.AccessCount >= policy.MaxAccessCount) {
    impl_->isExpired = true;
    return base::Error::New("secure string access limit exceeded");
  }
  auto bytes = impl_->memoryRegion->GetMemoryRegion();
  if (!bytes.ok()) return base::Error::Wrap(bytes.error(), "failed to access secure memory region");
  auto value = DecryptStringData(*bytes);
  memory::SecureZero(*bytes);
  if (!value.ok()) return base::Error::Wrap(value.error(), "failed to decrypt string data");
  // Only successful reads are counted, and the audit line reports a count that includes this read.
  ++impl_->metadata.AccessCount;
  impl_->metadata.LastAccessed = base::Time::Now();
  if (policy.RequireAudit) AuditSecureStringAccess(impl_->metadata);
  return value;
}

// Set is not a read: it checks only expiry, not the access limit, and is not counted. A new value
// fits only while 36 plus its length stays within the region's usable size, for example at most
// 3996 bytes in 4032.
base::Error SecureString::Set(std::string_view value) {
  std::unique_lock lock(impl_->mu);
  if (impl_->isExpired) return base::Error::New("cannot update expired secure string");
  // The region checks the length before clearing, so a refused write keeps
  // the old value.
  std::vector<std::uint8_t> stored = EncryptStringData(value);
  base::Error written = impl_->memoryRegion->WriteToMemoryRegion(stored);
  memory::SecureZero(stored);
  if (written) return base::Error::Wrap(written, "failed to write new encrypted data");
  impl_->metadata.LastAccessed = base::Time::Now();
  return {};
}

bool SecureString::IsExpired() const {
  std::shared_lock lock(impl_->mu);
  return impl_->isExpired;
}

void SecureString::Expire() {
  std::unique_lock lock(impl_->mu);
  impl_->isExpired = true;
}

SensitiveDataMetadata SecureString::GetMetadata() const {
  std::shared_lock lock(impl_->mu);
  return impl_->metadata;
}

std::int64_t SecureString::Len() const {
  std::shared_lock lock(impl_->mu);
  return impl_->isExpired ? 0 : impl_->originalLength;
}

base::Result<std::unique_ptr<SecureString>> SecureString::Clone() {
  // Cloning costs one read of this string, with its limit and audit. The clone shares the policy
  // object but starts with its own count, metadata and expiry measured from now.
  auto value = Get();
  if (!value.ok()) return base::Error::Wrap(value.error(), "failed to get plaintext for cloning");
  std::shared_ptr<AccessPolicy> policy;
  {
    std::shared_lock lock(impl_->mu);
    policy = impl_->accessPolicy;
  }
  auto clone = New(*value, std::move(policy));
  // The plaintext is zeroed after New has copied it into the clone's region, whether New succeeded
  // or not.
  memory::SecureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(value->data()),
                                             value->size()));
  return clone;
}

std::string SecureString::MarshalJSON() const {
  std::shared_lock lock(impl_->mu);
  // Neither form contains the value. With serialization allowed, only classification, creation
  // time and expiry state are written, and the strings are escaped through WriteJSON.
  if (!impl_->accessPolicy->AllowSerialization) return "\"[REDACTED]\"";
  return fmt::format(R"({{"classification":{},"created_at":{},"is_expired":{},"type":"secure_string"}})",
                     base::WriteJSON(base::Value(impl_->metadata.Classification)),
                     base::WriteJSON(base::Value(base::FormatRFC3339Nano(impl_->metadata.CreatedAt))),
                     impl_->isExpired ? "true" : "false");
}

base::Error SecureString::UnmarshalJSON(std::string_view) {
  return base::Error::New("SecureString cannot be deserialized from JSON for security reasons");
}

std::string SecureString::String() const {
  std::shared_lock lock(impl_->mu);
  return fmt::format("[SecureString:{}:classification={}:expired={}]", impl_->metadata.Purpose,
                     impl_->metadata.Classification, impl_->isExpired ? "true" : "false");
}

}  // namespace quodra::security::types
