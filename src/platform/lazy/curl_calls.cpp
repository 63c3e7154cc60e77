// The libcurl functions quodra calls, opened on first use
// (platform/lazy/library.h).
#include <curl/curl.h>

#include <cstdarg>

#include "platform/lazy/library.h"

namespace {

constinit quodra::platform::lazy::Library kCurl("libcurl.so.4");

}  // namespace

QUODRA_LAZY_CALL(kCurl, void, curl_easy_cleanup, (CURL *a0), (a0))
QUODRA_LAZY_CALL(kCurl, CURL *, curl_easy_init, (), ())
QUODRA_LAZY_CALL(kCurl, CURLcode, curl_easy_perform, (CURL *a0), (a0))
QUODRA_LAZY_CALL(kCurl, void, curl_easy_reset, (CURL *a0), (a0))
QUODRA_LAZY_CALL(kCurl, const char *, curl_easy_strerror, (CURLcode a0), (a0))
QUODRA_LAZY_CALL(kCurl, void, curl_free, (void *a0), (a0))
QUODRA_LAZY_CALL(kCurl, CURLcode, curl_global_init, (long a0), (a0))
QUODRA_LAZY_CALL(kCurl, struct curl_slist *, curl_slist_append, (struct curl_slist *a0, const char *a1), (a0, a1))
QUODRA_LAZY_CALL(kCurl, void, curl_slist_free_all, (struct curl_slist *a0), (a0))
QUODRA_LAZY_CALL(kCurl, CURLU *, curl_url, (), ())
QUODRA_LAZY_CALL(kCurl, void, curl_url_cleanup, (CURLU *a0), (a0))
QUODRA_LAZY_CALL(kCurl, CURLUcode, curl_url_get, (CURLU *a0, CURLUPart a1, char **a2, unsigned int a3), (a0, a1, a2, a3))
QUODRA_LAZY_CALL(kCurl, CURLUcode, curl_url_set, (CURLU *a0, CURLUPart a1, const char *a2, unsigned int a3), (a0, a1, a2, a3))
QUODRA_LAZY_CALL(kCurl, const char *, curl_url_strerror, (CURLUcode a0), (a0))

// The two variadic calls take exactly one argument after the option: a
// long, a curl_off_t, an object pointer or a function pointer, all passed
// alike in one 64-bit register slot, so it travels on as a pointer.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_easy_setopt)>(kCurl.Function("curl_easy_setopt"));
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  return real(curl, option, value);
}

extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_easy_getinfo)>(kCurl.Function("curl_easy_getinfo"));
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(curl, info, out);
}
