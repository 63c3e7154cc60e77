// The process-wide backend registry. It is made on first use and starts with
// the built-in backend kinds, so no start-up code has to remember to fill it
// (a static initialiser in a static library would not be linked in).
#include <map>
#include <mutex>
#include <shared_mutex>

#include "log/logger.h"
#include "state/backend.h"
#include "state/backends/builtin.h"
#include "state/errors.h"

namespace quodra::state {

namespace {

class Registry {
 public:
  Registry() {
    log::Debug("Initializing backend registry");
    backends::RegisterBuiltinBackends([this](const BackendType& type, BackendFactory factory) {
      Register(type, std::move(factory));
    });
  }

  void Register(const BackendType& type, BackendFactory factory) {
    std::unique_lock lock(mu_);
    log::Debug("Registering backend: %s", type);
    factories_.insert_or_assign(type, std::move(factory));
  }

  base::Result<std::unique_ptr<Backend>> Create(std::string_view type) const {
    std::shared_lock lock(mu_);
    auto it = factories_.find(type);
    if (it == factories_.end()) {
      return base::Error(StateError{"backend not found", kCodeBackendNotFound,
                                    fmt::format("backend type '{}' is not registered", type)});
    }
    std::unique_ptr<Backend> backend = it->second();
    log::Debug("Created backend instance: %s", std::string(type));
    return backend;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<BackendType, BackendFactory, std::less<>> factories_;
};

Registry& Global() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterBackend(const BackendType& type, BackendFactory factory) {
  Global().Register(type, std::move(factory));
}

base::Result<std::unique_ptr<Backend>> CreateBackend(std::string_view type) {
  return Global().Create(type);
}

}  // namespace quodra::state
