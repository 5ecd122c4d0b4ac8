// libcurl, loaded when the update check first uses it. Linked at build time, libcurl and the
// thirty libraries it brings (TLS, Kerberos, LDAP, SSH, ...) are loaded and initialised at every
// start of the program, which costs more than the rest of the start-up together; the update check
// is the only user. These are libcurl's own functions that the program calls: each one loads the
// library once and passes the call on. When libcurl can't be loaded, curl_easy_init gives
// nullptr, which the update check reports as a client that could not be started.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/shared_library.h"

namespace {

// libcurl's ABI name since 2006.
constexpr char kLibCurl[] = "libcurl.so.4";

struct CurlFunctions {
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  bool complete = false;
};

template <typename F>
void Bind(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(tolbrin::platform::FindLibrarySymbol(library, name));
}

const CurlFunctions& Curl() {
  static const CurlFunctions functions = [] {
    CurlFunctions f;
    void* library = tolbrin::platform::LoadSharedLibrary(kLibCurl);
    if (!library) return f;
    Bind(library, "curl_easy_init", f.easy_init);
    Bind(library, "curl_easy_cleanup", f.easy_cleanup);
    Bind(library, "curl_easy_reset", f.easy_reset);
    Bind(library, "curl_easy_setopt", f.easy_setopt);
    Bind(library, "curl_easy_perform", f.easy_perform);
    Bind(library, "curl_easy_getinfo", f.easy_getinfo);
    Bind(library, "curl_easy_strerror", f.easy_strerror);
    Bind(library, "curl_multi_init", f.multi_init);
    Bind(library, "curl_multi_cleanup", f.multi_cleanup);
    Bind(library, "curl_multi_add_handle", f.multi_add_handle);
    Bind(library, "curl_multi_remove_handle", f.multi_remove_handle);
    Bind(library, "curl_multi_perform", f.multi_perform);
    Bind(library, "curl_multi_poll", f.multi_poll);
    Bind(library, "curl_multi_info_read", f.multi_info_read);
    f.complete = f.easy_init && f.easy_cleanup && f.easy_reset && f.easy_setopt && f.easy_perform &&
                 f.easy_getinfo && f.easy_strerror && f.multi_init && f.multi_cleanup &&
                 f.multi_add_handle && f.multi_remove_handle && f.multi_perform && f.multi_poll &&
                 f.multi_info_read;
    return f;
  }();
  return functions;
}

}  // namespace

extern "C" {

// Without the whole library no handle exists, so the other functions are reached only through
// a handle and find every function present.
CURL* curl_easy_init() {
  return Curl().complete ? Curl().easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (curl) Curl().easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (curl) Curl().easy_reset(curl);
}

// The value's type follows from the option's number, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    code = Curl().easy_setopt(curl, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    code = Curl().easy_setopt(curl, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    code = Curl().easy_setopt(curl, option, va_arg(args, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    code = Curl().easy_setopt(curl, option, va_arg(args, curl_off_t));
  else
    code = Curl().easy_setopt(curl, option, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) {
  return curl ? Curl().easy_perform(curl) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list args;
  va_start(args, info);
  CURLcode code = Curl().easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl().complete ? Curl().easy_strerror(code) : "libcurl could not be loaded";
}

// The multi functions are reached only after curl_multi_init gave a handle, which needs the
// whole library.
CURLM* curl_multi_init() {
  return Curl().complete ? Curl().multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return multi ? Curl().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return multi ? Curl().multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return multi ? Curl().multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return multi ? Curl().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned int extra_count,
                          int timeout_ms, int* ret) {
  return multi ? Curl().multi_poll(multi, extra, extra_count, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return multi ? Curl().multi_info_read(multi, queued) : nullptr;
}

}  // extern "C"
