#include "api/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace qv::api {

namespace {

CURLcode FailInit(long) { return CURLE_FAILED_INIT; }
CURL* FailEasyInit() { return nullptr; }
void NoHandle(CURL*) {}
CURLcode FailSetopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode FailPerform(CURL*) { return CURLE_FAILED_INIT; }
const char* FailText(CURLcode) { return "libcurl is not loaded"; }
curl_slist* FailAppend(curl_slist* list, const char*) { return list; }
void NoList(curl_slist*) {}

struct Loaded {
  CurlApi api{FailInit, FailEasyInit, NoHandle, NoHandle, FailSetopt,
              FailPerform, FailText, FailAppend, NoList};
  std::string error;
};

Loaded Load() {
  Loaded l;
  void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    l.error = e ? e : "libcurl.so.4 not found";
    return l;
  }
  CurlApi api{};
  bool ok = true;
  auto get = [&](auto& fn, const char* name) {
    void* sym = dlsym(lib, name);
    if (!sym) ok = false;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  get(api.global_init, "curl_global_init");
  get(api.easy_init, "curl_easy_init");
  get(api.easy_cleanup, "curl_easy_cleanup");
  get(api.easy_reset, "curl_easy_reset");
  get(api.easy_setopt, "curl_easy_setopt");
  get(api.easy_perform, "curl_easy_perform");
  get(api.easy_strerror, "curl_easy_strerror");
  get(api.slist_append, "curl_slist_append");
  get(api.slist_free_all, "curl_slist_free_all");
  if (!ok) {
    l.error = "libcurl.so.4 lacks a function the agent calls";
    return l;  // the library stays loaded: it cannot be used safely half-way
  }
  l.api = api;
  return l;
}

const Loaded& Library() {
  // Loaded once and kept for the life of the process (see process_wide.h).
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

const CurlApi& Curl() { return Library().api; }
const std::string& CurlLoadError() { return Library().error; }

}  // namespace qv::api
