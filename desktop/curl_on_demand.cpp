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
    f.complete = f.easy_init && f.easy_cleanup && f.easy_reset && f.easy_setopt && f.easy_perform &&
                 f.easy_getinfo && f.easy_strerror;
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

}  // extern "C"
