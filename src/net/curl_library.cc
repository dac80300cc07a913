/*
 * Loads libcurl at run time and hands out a table of its functions. Curl() keeps one table for the
 * whole process, filled by LoadCurlLibrary on the first call, and PreloadCurl makes that first
 * call early on another thread. Callers reach curl through the table instead of linking against
 * it.
 */
#include "net/curl_library.h"

#include <thread>

#include "core/shared_library.h"

namespace mivo::net {

namespace {

// The library's ABI name: the one its development package links programs against.
constexpr const char* kCurlSoname = "libcurl.so.4";

}  // namespace

std::expected<CurlLibrary, Error> LoadCurlLibrary(const char* soname) {
  auto so = SharedLibrary::Open(soname, "libcurl");
  if (!so) return std::unexpected(so.error());
  CurlLibrary lib{};
  so->Bind(lib.easy_init, "curl_easy_init");
  so->Bind(lib.easy_setopt, "curl_easy_setopt");
  so->Bind(lib.easy_cleanup, "curl_easy_cleanup");
  so->Bind(lib.easy_strerror, "curl_easy_strerror");
  so->Bind(lib.multi_init, "curl_multi_init");
  so->Bind(lib.multi_add_handle, "curl_multi_add_handle");
  so->Bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  so->Bind(lib.multi_perform, "curl_multi_perform");
  so->Bind(lib.multi_poll, "curl_multi_poll");
  so->Bind(lib.multi_wakeup, "curl_multi_wakeup");
  so->Bind(lib.multi_info_read, "curl_multi_info_read");
  so->Bind(lib.multi_strerror, "curl_multi_strerror");
  so->Bind(lib.multi_cleanup, "curl_multi_cleanup");
  so->Bind(lib.slist_append, "curl_slist_append");
  so->Bind(lib.slist_free_all, "curl_slist_free_all");
  so->Bind(lib.getdate, "curl_getdate");
  // Kept out of the table because it is needed just once, here.
  decltype(&::curl_global_init) global_init = nullptr;
  so->Bind(global_init, "curl_global_init");
  // One check covers all the binds above, and it must come before the first call through any of
  // the pointers.
  if (so->Missing()) return std::unexpected(so->Missing());
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(Errorf("load libcurl: initialise: {}", lib.easy_strerror(rc)));
  }
  return lib;
}

std::expected<const CurlLibrary*, Error> Curl() {
  // Initialised once, by whichever thread comes first; the others wait for it.
  static const std::expected<CurlLibrary, Error> loaded = LoadCurlLibrary(kCurlSoname);
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so callers may keep the pointer and must not free it.
  return &*loaded;
}

void PreloadCurl() {
  // A failure is dropped here but not lost: the next Curl() returns the same error.
  std::thread([] { (void)Curl(); }).detach();  // owns nothing; the result stays in Curl()
}

}  // namespace mivo::net
