#include "api/curl_api.h"

#include <mutex>

#include "core/shared_library.h"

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

const LoadedApi<CurlApi>& Library() {
  // Loaded once and kept for the life of the process (see process_wide.h).
  static const LoadedApi<CurlApi> loaded = [] {
    auto l = LoadApi<CurlApi>("libcurl.so.4", "a function the agent calls",
                              [](SharedLibrary& lib, CurlApi& api) {
                                lib.Bind(api.global_init, "curl_global_init");
                                lib.Bind(api.easy_init, "curl_easy_init");
                                lib.Bind(api.easy_cleanup, "curl_easy_cleanup");
                                lib.Bind(api.easy_reset, "curl_easy_reset");
                                lib.Bind(api.easy_setopt, "curl_easy_setopt");
                                lib.Bind(api.easy_perform, "curl_easy_perform");
                                lib.Bind(api.easy_strerror, "curl_easy_strerror");
                                lib.Bind(api.slist_append, "curl_slist_append");
                                lib.Bind(api.slist_free_all, "curl_slist_free_all");
                              });
    // Without the library every call fails as libcurl reports a failure.
    if (!l.ok) {
      l.api = CurlApi{FailInit, FailEasyInit, NoHandle, NoHandle, FailSetopt,
                      FailPerform, FailText, FailAppend, NoList};
    }
    return l;
  }();
  return loaded;
}

}  // namespace

const CurlApi& Curl() { return Library().api; }
const std::string& CurlLoadError() { return Library().error; }

}  // namespace qv::api
