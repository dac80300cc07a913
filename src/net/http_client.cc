#include "net/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include "core/redact_url.h"
#include "core/text_format.h"
#include "net/curl_library.h"

namespace mivo::net {

namespace {

// A collected body beyond this size is a read error rather than unbounded memory.
constexpr size_t kMaxCollectedBody = size_t{256} << 20;

// Supplies the reason when the status line has none, as in HTTP/2. For an unlisted code the text
// is empty and the status line is the bare number.
std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  // Both sinks are borrowed from HttpPost's arguments and may be empty functions, hence the double
  // tests before each call.
  const BodySink* sink = nullptr;
  const HeadSink* on_head = nullptr;
  HttpReply reply;
  // Separates a request that failed before any reply from a reply that broke off.
  bool reply_started = false;
  bool sink_stopped = false;
  bool too_large = false;
  bool head_done = false;

  // Every status line, so the final reply after a 1xx wins; its header fields; the blank line
  // that ends the head.
  void OnHeader(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      OnStatusLine(line);
      return;
    }
    if (line.empty()) {
      if (reply.status < 200 || head_done) return;  // a 1xx reply, or the end of trailers
      head_done = true;
      if (on_head != nullptr && *on_head) (*on_head)(reply);
      return;
    }
    if (head_done) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = AsciiLowerChar(c);
    std::string value(TrimBlanks(line.substr(colon + 1)));
    // Copied before the next line moves the value away. "Retry-After:  30 " arrives here as
    // "retry-after" and "30".
    if (name == "retry-after") reply.retry_after = value;
    reply.headers.emplace_back(std::move(name), std::move(value));
  }

  // "HTTP/1.1 404 Not Found"
  void OnStatusLine(std::string_view line) {
    // Drops what an earlier head left, so the fields of a 1xx reply do not mix with those of the
    // next.
    reply.headers.clear();
    reply.retry_after.clear();
    head_done = false;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    long code = 0;
    size_t i = 0;
    // Reads at most three digits. For "HTTP/2 404" rest is "404", i ends at 3, no reason follows,
    // and the table completes the status line to "404 Not Found".
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    std::string_view reason = i < rest.size() ? rest.substr(i + 1) : std::string_view();
    if (reason.empty()) reason = ReasonPhrase(code);
    reply.status = code;
    reply.status_line = std::to_string(code);
    if (!reason.empty()) {
      reply.status_line += ' ';
      reply.status_line += reason;
    }
    reply_started = true;
  }

  // Streams for status 200 only; with another status the body is gathered in the reply, so an
  // error text does not reach the sink. Returning false ends the transfer.
  bool OnBody(std::string_view piece) {
    if (sink != nullptr && *sink && reply.status == 200) {
      if (!(*sink)(piece)) {
        sink_stopped = true;
        return false;
      }
      return true;
    }
    // Tested before the append, so a gathered body never exceeds 256 * 1048576 = 268435456 bytes.
    // Streamed bodies have no such limit.
    if (reply.body.size() + piece.size() > kMaxCollectedBody) {
      too_large = true;
      return false;
    }
    reply.body.append(piece);
    return true;
  }
};

// curl treats a return value other than n as a failure and ends the transfer with
// CURLE_WRITE_ERROR.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->OnBody(std::string_view(data, n)) ? n : 0;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->OnHeader(std::string_view(data, n));
  return n;
}

// The hosts that never go through a proxy: the user's no_proxy list, and always the loopback
// addresses, where a local model server listens. Setting the list replaces curl's own reading of
// no_proxy, so the user's entries are carried over; http_proxy and https_proxy stay curl's.
std::string NoProxyList() {
  const char* user = std::getenv("no_proxy");
  if (user == nullptr || *user == '\0') user = std::getenv("NO_PROXY");
  std::string list = user == nullptr ? "" : user;
  // curl honours "*" only as the whole list, so adding hosts to it would turn it off.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

// The deleters carry the function table because curl's functions are reached through pointers
// loaded at run time.
struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct MultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* m) const { curl->multi_cleanup(m); }
};
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

}  // namespace

// Stored names were lowered on arrival, so only the asked name is folded here. Of repeated fields
// the first wins, and an absent field reads the same as an empty one.
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = key[i] == AsciiLowerChar(name[i]);
    if (same) return value;
  }
  return "";
}

std::expected<HttpReply, HttpError> HttpPost(const CancelCtx& ctx, const HttpRequest& request,
                                             const BodySink& sink, const HeadSink& on_head) {
  if (Error e = ctx.Err()) return std::unexpected(HttpError{HttpError::Kind::kCanceled, e, false});

  auto fail = [&](HttpError::Kind kind, std::string_view reason, bool started) {
    return std::unexpected(HttpError{
        kind, Errorf("{} \"{}\": {}", request.method, RedactURL(request.url), reason), started});
  };
  auto loaded = Curl();
  if (!loaded) return fail(HttpError::Kind::kSend, loaded.error().Text(), false);
  const CurlLibrary& curl = **loaded;

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&curl});
  auto add_header = [&](const std::string& h) {
    curl_slist* next = curl.slist_append(headers.get(), h.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : request.headers) add_header(h);
  // curl would otherwise wait for "100 Continue" before sending a large body.
  add_header("Expect:");

  Transfer transfer;
  transfer.sink = &sink;
  transfer.on_head = &on_head;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  // Declared after everything they point to, so they are cleaned up first.
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init(), MultiDeleter{&curl});
  if (!easy || !multi) return fail(HttpError::Kind::kSend, "cannot create request", false);

  CURL* e = easy.get();
  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  if (request.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(e, CURLOPT_USERAGENT, "mivo");
  if (request.idle_timeout.count() > 0) {
    curl.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle_timeout.count()));
  }
  std::string no_proxy = NoProxyList();
  curl.easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (curl.multi_add_handle(multi.get(), e) != CURLM_OK) {
    return fail(HttpError::Kind::kSend, "cannot start request", false);
  }

  bool canceled = false;
  {
    // Declared after the multi handle, so it is gone before the handle is cleaned up.
    std::stop_callback wake(ctx.StopToken(), [&curl, m = multi.get()] { curl.multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl.multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl.multi_remove_handle(multi.get(), e);
        return fail(transfer.reply_started ? HttpError::Kind::kRead : HttpError::Kind::kSend,
                    curl.multi_strerror(mc), transfer.reply_started);
      }
      if (running == 0) break;
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      // curl shortens the wait to its own timers; a cancellation interrupts it.
      mc = curl.multi_poll(multi.get(), nullptr, 0, 10000, nullptr);
      if (mc != CURLM_OK) {
        curl.multi_remove_handle(multi.get(), e);
        return fail(HttpError::Kind::kSend, curl.multi_strerror(mc), transfer.reply_started);
      }
    }
  }
  if (canceled) {
    curl.multi_remove_handle(multi.get(), e);
    return std::unexpected(
        HttpError{HttpError::Kind::kCanceled, ctx.Err(), transfer.reply_started});
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl.multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  curl.multi_remove_handle(multi.get(), e);

  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.sink_stopped)) {
    return std::move(transfer.reply);
  }
  if (transfer.too_large) {
    return fail(HttpError::Kind::kRead, "reply body too large", true);
  }
  std::string reason = error_buffer[0] != '\0' ? error_buffer : curl.easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT && request.idle_timeout.count() > 0) {
    reason = fmt::format("the server sent nothing for {} (idle time-out)",
                         FormatDuration(request.idle_timeout));
  }
  auto kind = transfer.reply_started ? HttpError::Kind::kRead : HttpError::Kind::kSend;
  auto failure = fail(kind, reason, transfer.reply_started);
  failure.error().connect_failed = !transfer.reply_started && result == CURLE_COULDNT_CONNECT;
  return failure;
}

}  // namespace mivo::net
