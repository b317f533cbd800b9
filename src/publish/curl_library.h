// libcurl, loaded when a run publishes into object storage and not before:
// a run that does not publish maps none of it, nor the two dozen libraries
// it pulls in (about 10 MiB), which a run under a small address-space limit
// needs for its workers.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

struct CurlLibrary {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL* handle);
  void (*easyReset)(CURL* handle);
  CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* handle);
  CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easyStrerror)(CURLcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* line);
  void (*slistFreeAll)(curl_slist* list);
};

// The library, loaded and set up (curl_global_init) on the first call, which
// must come before any thread uses it; the same on every later call.
// Failure: "cannot load libcurl.so.4: REASON" (the loader's words), "cannot
// start an HTTP client" (its set-up failed).
[[nodiscard]] Result<const CurlLibrary*> loadCurlLibrary();
