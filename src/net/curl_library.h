// The HTTP library (libcurl), loaded on first use rather than at program start. Loading it pulls
// in some thirty further libraries (TLS, LDAP, Kerberos, ...), which costs more CPU than the rest
// of mivo's start together; the screen needs none of it, so the first frame does not wait for it.
#pragma once

#include <curl/curl.h>

#include <expected>

#include "core/error.h"

namespace mivo::net {

// The functions of libcurl that mivo uses, typed as the library's header declares them.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_getdate) getdate;
};

// Loads and globally initialises the library from `soname`; for Curl() and for tests.
[[nodiscard]] std::expected<CurlLibrary, Error> LoadCurlLibrary(const char* soname);

// The library, loaded and globally initialised by the first call (from any thread; the others
// wait for it). The error, "load libcurl: ..." with the loader's reason, is kept: a library that
// could not be loaded is not tried again.
[[nodiscard]] std::expected<const CurlLibrary*, Error> Curl();

// Starts loading the library on a thread of its own and returns at once, so that the first
// request finds it ready.
void PreloadCurl();

}  // namespace mivo::net
