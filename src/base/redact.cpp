/*
 * Keeps a process-wide list of registered values and rewrites text with each occurrence replaced.
 * Registration drops duplicates and keeps the list sorted longest first under a mutex. An atomic
 * flag lets Redact skip the lock until something is registered.
 */
#include "base/redact.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quodra::base {

namespace {

constexpr std::size_t kShortest = 4;
constexpr std::string_view kReplacement = "(sensitive)";

struct Secrets {
  std::mutex mu;
  std::vector<std::string> values;  // longest first, so a value inside another goes with it
  std::atomic<bool> any{false};
};

Secrets& Registered() {
  static Secrets* secrets = new Secrets();  // never destroyed: used until the process ends
  return *secrets;
}

}  // namespace

void RegisterSecret(std::string value) {
  if (value.size() < kShortest) return;
  Secrets& s = Registered();
  std::lock_guard lock(s.mu);
  if (std::find(s.values.begin(), s.values.end(), value) != s.values.end()) return;
  s.values.push_back(std::move(value));
  // The stable sort keeps values of equal length in registration order.
  std::stable_sort(s.values.begin(), s.values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  s.any.store(true, std::memory_order_release);
}

std::string Redact(std::string_view text) {
  std::string out(text);
  Secrets& s = Registered();
  if (!s.any.load(std::memory_order_acquire)) return out;
  std::lock_guard lock(s.mu);
  for (const std::string& secret : s.values) {
    for (std::size_t at = 0; (at = out.find(secret, at)) != std::string::npos;) {
      out.replace(at, secret.size(), kReplacement);
      // Searching resumes after the inserted replacement, so the same value is never searched for
      // inside it.
      at += kReplacement.size();
    }
  }
  return out;
}

}  // namespace quodra::base
