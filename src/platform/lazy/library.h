// Shared libraries opened on their first call instead of at start-up.
//
// The database clients, libcurl and libarchive pull in some forty further
// libraries (Kerberos, LDAP, GnuTLS, ...), and mapping and relocating them
// was most of the time every command spent before main, although most
// commands never call them. For those libraries, quodra_core defines the
// very functions the code calls (the *_calls.cpp files beside this one,
// each checked against the library's own header): the first call opens the
// library and finds the real function, every call goes on to it. As the
// library's own symbols are then all defined, the linker leaves the library
// out of the executables' start-up list (--as-needed), and nothing else
// changes for the code that calls it.
#pragma once

#include <mutex>

namespace quodra::platform::lazy {

// One library, named by its soname ("libpq.so.5"). Safe to use from any
// thread; declared constinit at namespace scope, so that it is ready before
// any other static initialiser could call through it.
class Library {
 public:
  explicit constexpr Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of the library's function `name`, opening the library on
  // the first call. A library or function that cannot be found ends the
  // process with the dynamic loader's message and status 127, as the loader
  // itself would have done at start-up.
  void* Function(const char* name);

 private:
  void* Handle();

  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace quodra::platform::lazy

// Defines the C function `name` of `library` (a Library) with the
// parameter list `params`, calling the real one with `args`; the definition
// must match the library header's declaration, which the compiler checks.
#define QUODRA_LAZY_CALL(library, ret, name, params, args)                                  \
  extern "C" ret name params {                                                              \
    static const auto real = reinterpret_cast<decltype(&::name)>((library).Function(#name)); \
    return real args;                                                                       \
  }
