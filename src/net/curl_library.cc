#include "net/curl_library.h"

#include <dlfcn.h>

#include <thread>
#include <type_traits>

namespace mivo::net {

namespace {

// The library's ABI name: the one its development package links programs against.
constexpr const char* kCurlSoname = "libcurl.so.4";

}  // namespace

std::expected<CurlLibrary, Error> LoadCurlLibrary(const char* soname) {
  // Never unloaded: the process keeps using it until it ends.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(Errorf("load libcurl: {}", ::dlerror()));
  CurlLibrary lib{};
  Error missing;
  auto bind = [&](auto& fn, const char* name) {
    void* sym = ::dlsym(handle, name);
    if (sym == nullptr && !missing) missing = Errorf("load libcurl: {} has no {}", soname, name);
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.multi_init, "curl_multi_init");
  bind(lib.multi_add_handle, "curl_multi_add_handle");
  bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib.multi_perform, "curl_multi_perform");
  bind(lib.multi_poll, "curl_multi_poll");
  bind(lib.multi_wakeup, "curl_multi_wakeup");
  bind(lib.multi_info_read, "curl_multi_info_read");
  bind(lib.multi_strerror, "curl_multi_strerror");
  bind(lib.multi_cleanup, "curl_multi_cleanup");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  bind(lib.getdate, "curl_getdate");
  auto global_init = reinterpret_cast<decltype(&::curl_global_init)>(
      ::dlsym(handle, "curl_global_init"));
  if (global_init == nullptr && !missing) {
    missing = Errorf("load libcurl: {} has no curl_global_init", soname);
  }
  if (missing) return std::unexpected(missing);
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(Errorf("load libcurl: initialise: {}", lib.easy_strerror(rc)));
  }
  return lib;
}

std::expected<const CurlLibrary*, Error> Curl() {
  // Initialised once, by whichever thread comes first; the others wait for it.
  static const std::expected<CurlLibrary, Error> loaded = LoadCurlLibrary(kCurlSoname);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

void PreloadCurl() {
  std::thread([] { (void)Curl(); }).detach();  // owns nothing; the result stays in Curl()
}

}  // namespace mivo::net
