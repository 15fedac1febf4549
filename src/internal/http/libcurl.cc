// libcurl, loaded when the program first uses it rather than when it starts.
//
// libcurl brings some thirty shared libraries (TLS, SSH, LDAP, Kerberos,
// IDN, ...) whose loading and relocation took most of the program's start-up,
// and most commands (--version, anything on local images) never make an HTTP
// request. So the program is not linked against libcurl: the functions of its
// API that the tree calls are defined here and forward to the library, which
// the first call opens with dlopen.
//
// libcurl and the program share one OpenSSL, the shared library both are
// linked against, so that the SSL_CTX callbacks may hand objects across.
//
// A call of the API that is missing here fails at link time; add it below.

// The macros of the type-checking layer would replace our definitions.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The library's functions, each resolved from the library itself.
struct api {
#define IMGFERRY_CURL_API(name) decltype(&::name) name;
#include "internal/http/libcurl_api.inc"
#undef IMGFERRY_CURL_API
};

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "imgferry: %s: %s\n", what, detail != nullptr ? detail : "unknown error");
  std::_Exit(127);
}

api load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) fail("loading libcurl.so.4", ::dlerror());
  api a{};
#define IMGFERRY_CURL_API(name)                                        \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(lib, #name));    \
  if (a.name == nullptr) fail("libcurl.so.4 lacks " #name, ::dlerror());
#include "internal/http/libcurl_api.inc"
#undef IMGFERRY_CURL_API
  return a;
}

const api& curl() {
  // Never unloaded: handles of the library may live until exit.
  static const api a = load();
  return a;
}

// The one argument of a variadic option call, read with the type its option
// number says (libcurl numbers options by argument type), so that it is
// passed on exactly as the caller passed it.
enum class argKind { Long, Pointer, OffT };

argKind kindOfOption(int option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return argKind::Long;
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return argKind::OffT;
  return argKind::Pointer;  // objects, function pointers, blobs
}

template <class Handle, class Option, class Fn>
auto forwardOption(Fn fn, Handle* h, Option option, argKind kind, va_list ap) {
  switch (kind) {
    case argKind::Long:
      return fn(h, option, va_arg(ap, long));
    case argKind::OffT:
      return fn(h, option, va_arg(ap, curl_off_t));
    case argKind::Pointer:
      break;
  }
  return fn(h, option, va_arg(ap, void*));
}

}  // namespace

// The variadic entry points keep libcurl's own signatures, whose last named
// parameter is an enum; clang warns about va_start after one, though these
// enums are int-sized and never promoted.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return curl().curl_global_init(flags); }
void curl_global_cleanup(void) { curl().curl_global_cleanup(); }
char* curl_version(void) { return curl().curl_version(); }
curl_version_info_data* curl_version_info(CURLversion v) { return curl().curl_version_info(v); }
void curl_free(void* p) { curl().curl_free(p); }
curl_slist* curl_slist_append(curl_slist* list, const char* s) { return curl().curl_slist_append(list, s); }
void curl_slist_free_all(curl_slist* list) { curl().curl_slist_free_all(list); }

CURL* curl_easy_init(void) { return curl().curl_easy_init(); }
void curl_easy_cleanup(CURL* h) { curl().curl_easy_cleanup(h); }
void curl_easy_reset(CURL* h) { curl().curl_easy_reset(h); }
CURL* curl_easy_duphandle(CURL* h) { return curl().curl_easy_duphandle(h); }
CURLcode curl_easy_perform(CURL* h) { return curl().curl_easy_perform(h); }
CURLcode curl_easy_pause(CURL* h, int bitmask) { return curl().curl_easy_pause(h, bitmask); }
const char* curl_easy_strerror(CURLcode c) { return curl().curl_easy_strerror(c); }
char* curl_easy_escape(CURL* h, const char* s, int length) { return curl().curl_easy_escape(h, s, length); }
char* curl_easy_unescape(CURL* h, const char* s, int length, int* outlength) {
  return curl().curl_easy_unescape(h, s, length, outlength);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode r = forwardOption(curl().curl_easy_setopt, h, option, kindOfOption(option), ap);
  va_end(ap);
  return r;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  CURLcode r = curl().curl_easy_getinfo(h, info, va_arg(ap, void*));  // always a pointer to the result
  va_end(ap);
  return r;
}

CURLM* curl_multi_init(void) { return curl().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return curl().curl_multi_cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return curl().curl_multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return curl().curl_multi_remove_handle(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return curl().curl_multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned n, int timeoutMs, int* numfds) {
  return curl().curl_multi_poll(m, extra, n, timeoutMs, numfds);
}
CURLMcode curl_multi_wait(CURLM* m, curl_waitfd extra[], unsigned n, int timeoutMs, int* numfds) {
  return curl().curl_multi_wait(m, extra, n, timeoutMs, numfds);
}
CURLMcode curl_multi_wakeup(CURLM* m) { return curl().curl_multi_wakeup(m); }
CURLMcode curl_multi_timeout(CURLM* m, long* ms) { return curl().curl_multi_timeout(m, ms); }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return curl().curl_multi_info_read(m, left); }
const char* curl_multi_strerror(CURLMcode c) { return curl().curl_multi_strerror(c); }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLMcode r = forwardOption(curl().curl_multi_setopt, m, option, kindOfOption(option), ap);
  va_end(ap);
  return r;
}

CURLSH* curl_share_init(void) { return curl().curl_share_init(); }
CURLSHcode curl_share_cleanup(CURLSH* s) { return curl().curl_share_cleanup(s); }
const char* curl_share_strerror(CURLSHcode c) { return curl().curl_share_strerror(c); }

CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLSHcode r;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      r = curl().curl_share_setopt(s, option, va_arg(ap, int));  // a curl_lock_data, promoted
      break;
    default:
      r = curl().curl_share_setopt(s, option, va_arg(ap, void*));  // callbacks and their data
      break;
  }
  va_end(ap);
  return r;
}

CURLU* curl_url(void) { return curl().curl_url(); }
void curl_url_cleanup(CURLU* u) { curl().curl_url_cleanup(u); }
CURLU* curl_url_dup(CURLU* u) { return curl().curl_url_dup(u); }
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned flags) {
  return curl().curl_url_get(u, what, part, flags);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned flags) {
  return curl().curl_url_set(u, what, part, flags);
}
const char* curl_url_strerror(CURLUcode c) { return curl().curl_url_strerror(c); }

}  // extern "C"
