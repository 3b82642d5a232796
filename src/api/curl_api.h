#pragma once
// libcurl, loaded when the first request is made rather than when the
// program starts: its own dependencies (about thirty libraries) take a
// third of the agent's start-up, and a dry run or a capture-file run may
// never talk to the backend.
//
// Curl() answers the functions the client calls. When the library cannot
// be loaded, they are stand-ins that fail: easy_init answers null and
// perform CURLE_FAILED_INIT; LoadError() then says why.
//
// Thread-safety: Curl() may be called from any thread; the first call loads.
#include <curl/curl.h>

#include <string>

namespace qv::api {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* h);
  void (*easy_reset)(CURL* h);
  // Every option takes one argument: a long, a pointer or a curl_off_t.
  CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* h);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

const CurlApi& Curl();
// Why libcurl could not be loaded, or "".
const std::string& CurlLoadError();

}  // namespace qv::api
