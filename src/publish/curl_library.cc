/*
 * Loads libcurl at run time, fills a table of function pointers from it and runs its global
 * set-up, then hands out a pointer to that table. The outcome is kept in a static, so later calls
 * repeat none of this.
 */
#include "publish/curl_library.h"

#include <dlfcn.h>

#include <optional>
#include <string>

namespace {

// The cast takes its type from the field passed in, and nothing compares it with the symbol: the
// declarations in CurlLibrary must match libcurl's own.
template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

}  // namespace

Result<const CurlLibrary*> loadCurlLibrary() {
  // Empty until the first attempt ends. A failure is kept as well, so it is not tried again.
  static std::optional<Result<const CurlLibrary*>> loaded;
  static CurlLibrary functions{};
  if (loaded) return *loaded;
  // Never closed: the library stays for the rest of the run.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Read once, since dlerror clears its message when called; it may return null, which
    // std::string must not be given.
    const char* reason = ::dlerror();
    loaded = fail(std::string("cannot load libcurl.so.4: ") + (reason != nullptr ? reason : "unknown reason"));
    return *loaded;
  }
  // Stops at the first name not found, leaving the later pointers null; the table is handed out
  // only when every one is set.
  const bool bound = bind(library, "curl_global_init", functions.globalInit) &&
                     bind(library, "curl_easy_init", functions.easyInit) &&
                     bind(library, "curl_easy_cleanup", functions.easyCleanup) &&
                     bind(library, "curl_easy_reset", functions.easyReset) &&
                     bind(library, "curl_easy_setopt", functions.easySetopt) &&
                     bind(library, "curl_easy_perform", functions.easyPerform) &&
                     bind(library, "curl_easy_getinfo", functions.easyGetinfo) &&
                     bind(library, "curl_easy_strerror", functions.easyStrerror) &&
                     bind(library, "curl_slist_append", functions.slistAppend) &&
                     bind(library, "curl_slist_free_all", functions.slistFreeAll);
  if (!bound) {
    loaded = fail("cannot load libcurl.so.4: it lacks a function of libcurl 7");
  } else if (functions.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded = fail("cannot start an HTTP client");
  } else {
    // Points at the static table, so callers own nothing and may keep it.
    loaded = &functions;
  }
  return *loaded;
}
