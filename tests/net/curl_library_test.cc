/*
 * Checks that libcurl is loaded at run time once for the whole process, that a request may overlap
 * with the preload, and that a failed load explains itself. Curl hands out the shared library,
 * while LoadCurlLibrary takes a file name, which lets the last test provoke failures.
 */
#include "net/curl_library.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/fake_http_server.h"

namespace mivo::net {
namespace {

using testing::FakeHttpServer;

TEST(CurlLibraryTest, EveryThreadGetsTheOneLoadedLibrary) {
  constexpr int kThreads = 8;
  std::vector<const CurlLibrary*> seen(kThreads, nullptr);
  {
    // Each jthread joins when the vector is destroyed, so the inner block ends before seen is
    // read. Every thread writes its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&seen, i] {
        auto lib = Curl();
        if (lib) seen[i] = *lib;
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (const CurlLibrary* lib : seen) EXPECT_EQ(lib, seen[0]);
  EXPECT_NE(seen[0]->easy_setopt, nullptr);
  EXPECT_NE(seen[0]->getdate, nullptr);
  // One minute and forty seconds after the epoch is 60 + 40 = 100.
  EXPECT_EQ(seen[0]->getdate("Thu, 01 Jan 1970 00:01:40 GMT", nullptr), 100);
}

TEST(CurlLibraryTest, RequestRightAfterThePreloadStartedIsServed) {
  FakeHttpServer server;
  server.OnPost("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("served", "text/plain");
  });
  PreloadCurl();  // the request below may come before the loading thread is done
  std::string body;
  auto reply = HttpPost(CancelCtx(), {server.URL() + "/x", {}, "{}"}, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  ASSERT_TRUE(reply.has_value()) << reply.error().err.Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(body, "served");
}

TEST(CurlLibraryTest, LibraryThatCannotBeLoadedIsAClearError) {
  struct Case {
    const char* soname;
    std::string want_prefix;
  };
  // The first name fails to open; the second opens but lacks the curl functions.
  const Case cases[] = {
      {"libmivo-no-such-library.so.4", "load libcurl: libmivo-no-such-library.so.4"},
      {"libc.so.6", "load libcurl: libc.so.6 has no curl_easy_init"},
  };
  for (const Case& c : cases) {
    auto lib = LoadCurlLibrary(c.soname);
    ASSERT_FALSE(lib.has_value()) << c.soname;
    EXPECT_TRUE(lib.error().Text().starts_with(c.want_prefix)) << lib.error().Text();
  }
}

}  // namespace
}  // namespace mivo::net
