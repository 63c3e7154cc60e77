/*
 * Opens each Library's shared object at most once and resolves its functions by name; either
 * failure prints a loader-style message and exits.
 */
#include "platform/lazy/library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quodra::platform::lazy {

namespace {

[[noreturn]] void LoadFailed() {
  const char* why = ::dlerror();
  std::fprintf(stderr, "%s: error while loading shared libraries: %s\n",
               program_invocation_short_name, why != nullptr ? why : "unknown error");
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors and does not flush stdio, hence the fflush
  // above.
  std::_Exit(127);
}

}  // namespace

void* Library::Handle() {
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) LoadFailed();
  });
  return handle_;
}

void* Library::Function(const char* name) {
  void* handle = Handle();
  ::dlerror();
  void* fn = ::dlsym(handle, name);
  if (fn == nullptr) LoadFailed();
  return fn;
}

}  // namespace quodra::platform::lazy
