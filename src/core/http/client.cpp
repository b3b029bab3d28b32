/*
 * Runs HTTP exchanges over libcurl, one easy handle for each. The sending methods of Client all
 * end in State::perform, which sets up a handle, lets the callbacks fill an Exchange on its stack,
 * and then turns the curl code and the Exchange's flags into a Response. Plain exchanges borrow
 * handles from an idle list guarded by a mutex; streamed ones get a fresh handle and a polling
 * loop that can end them early. Client::create runs libcurl's global set-up before it makes the
 * first handle.
 */
#include "core/http/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <mutex>
#include <string_view>

#include "core/async/blocking_pool.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/ascii_case.hpp"
#include "core/url/url.hpp"

namespace quarn_core::http {

namespace asio = boost::asio;

namespace {

// Handles kept per client for reuse; each keeps its own connection cache, so a
// reused handle can send over a connection still open from an earlier exchange.
constexpr std::size_t kMaxIdleHandles = 8;

// The local static makes the set-up run once even when several threads arrive together. Its result
// is kept, so after a failure each later call fails too.
Status global_init() {
  static CURLcode rc = [] { return curl_global_init(CURL_GLOBAL_DEFAULT); }();
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return {};
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // libcurl hands over header lines with their line end, so CR and LF go from the back as well: "
  // text/html\r\n" becomes "text/html".
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What perform and the callbacks share during one exchange. A callback can only tell libcurl to
// abort, which comes back as a general error code, so the flags keep the actual reason for perform
// to read afterwards.
struct Exchange {
  CURL* easy = nullptr;
  Response response;
  std::size_t max_body = 0;
  bool read_error_body = false;
  bool stopped_at_status = false;
  bool over_limit = false;
  // libcurl writes here for as long as the handle points to it. Empty after a failure means it had
  // no detail to give.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Streamed mode only.
  const StreamHandlers* stream = nullptr;
  bool stopped_by_handler = false;
  bool idle_expired = false;
  std::chrono::steady_clock::time_point last_activity{};
  // Bytes sent at the last check; a different count means the upload has moved.
  curl_off_t last_up = 0;
};

using SteadyClock = std::chrono::steady_clock;

// Called once for each header line, which is not NUL-terminated. Returning anything but the given
// length makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex.response.headers.clear();  // a new head (after a 1xx) replaces the previous one
    return n;
  }
  // The blank line ends a head, so the status and all its headers are known before any body
  // arrives.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim head; the final one follows
    ex.response.head_arrived = true;
    ex.response.status = code;
    ex.last_activity = SteadyClock::now();
    if (ex.stream != nullptr) {
      if (ex.stream->on_head && !ex.stream->on_head(ex.response)) {
        ex.stopped_by_handler = true;
        return 0;
      }
      return n;
    }
    if (!ex.read_error_body && (code < 200 || code > 299)) {
      ex.stopped_at_status = true;
      return 0;  // ends the exchange before any of the body is read
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex.response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                     std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex.stream != nullptr) {
    ex.last_activity = SteadyClock::now();
    if (ex.stream->on_body && !ex.stream->on_body(std::string_view(data, n))) {
      ex.stopped_by_handler = true;
      return 0;
    }
    return n;
  }
  // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
  // held, a chunk of 2 fits and one of 3 ends the exchange; none of that chunk is kept, while
  // earlier ones stay in the body.
  if (n > ex.max_body - std::min(ex.max_body, ex.response.body.size())) {
    ex.over_limit = true;
    return 0;
  }
  ex.response.body.append(data, n);
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure libcurl leaves the old list intact and it stays owned here. On success the old
// pointer must be released before the reset, because for a list that is not empty the new head is
// the same pointer and reset would free it.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// True when the streamed exchange must end now: the caller's stop check, or
// no byte moved for longer than the idle time-out.
bool stream_should_end(Exchange& ex, curl_off_t ulnow) {
  if (ulnow != ex.last_up) {  // sending the request counts as activity too
    ex.last_up = ulnow;
    ex.last_activity = SteadyClock::now();
  }
  // The caller's stop check comes before the idle clock, so when both apply the exchange counts as
  // stopped, not timed out.
  if (ex.stream->should_stop && ex.stream->should_stop()) {
    ex.stopped_by_handler = true;
    return true;
  }
  const auto idle = ex.stream->idle_timeout;
  // An idle time-out of zero turns this check off.
  if (idle.count() > 0 && SteadyClock::now() - ex.last_activity > idle) {
    ex.idle_expired = true;
    return true;
  }
  return false;
}

// A non-zero return makes libcurl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& ex = *static_cast<Exchange*>(user);
  return stream_should_end(ex, ulnow) ? 1 : 0;
}

// The host part of a URL as libcurl reads it, brackets removed; empty when
// the URL does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
};

// Uses libcurl's own parser, so the proxy choice looks at the same host the transfer will use. A
// part that cannot be read stays empty.
UrlParts url_parts(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (u == nullptr) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) parts.scheme = scheme;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  // An IPv6 host comes with brackets: "[::1]" becomes "::1".
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

std::optional<std::string> first_set(const quarn_platform::Environment& env,
                                     const std::string& lower, const std::string& upper) {
  for (const auto* name : {&lower, &upper}) {
    // A variable set to the empty text counts as unset, so an empty lower-case one still lets the
    // upper-case one through.
    if (auto v = env.raw(*name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

struct ProxyChoice {
  std::string proxy;     // empty: direct
  std::string no_proxy;  // hosts reached directly, curl's syntax
};

// libcurl reads the environment itself but skips an upper-case HTTP_PROXY,
// so the variables are read here and handed over explicitly.
ProxyChoice choose_proxy(const ClientOptions& options, const std::string& url) {
  ProxyChoice choice;
  if (options.proxy == ProxyPolicy::direct) return choice;
  const UrlParts parts = url_parts(url);
  // A loopback host is reached directly whatever the environment says, and so is a URL that does
  // not parse.
  if (parts.host.empty() || url::is_loopback_host(text::to_ascii_lower(parts.host)))
    return choice;
  const quarn_platform::Environment env =
      options.environment ? *options.environment : quarn_platform::Environment::process();
  // The scheme of the target picks the variable; anything but https uses the http pair.
  const bool https = text::ascii_iequals(parts.scheme, "https");
  auto proxy = https ? first_set(env, "https_proxy", "HTTPS_PROXY")
                     : first_set(env, "http_proxy", "HTTP_PROXY");
  if (!proxy) return choice;
  choice.proxy = std::move(*proxy);
  choice.no_proxy = first_set(env, "no_proxy", "NO_PROXY").value_or("");
  return choice;
}

// Drives one handle through a multi handle of its own so that the stop check
// and the idle clock are read at least every 100 ms, also while nothing moves
// (libcurl's own progress calls slow down to one a second then).
CURLcode perform_polled(CURL* h, Exchange& ex) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  int running = 1;
  bool ended_here = false;
  for (;;) {
    // The order in this loop matters: a transfer that has just finished is noticed before the stop
    // check, so it is not reported as stopped.
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) break;
    if (stream_should_end(ex, ex.last_up)) {
      ended_here = true;
      break;
    }
    // Returns early when a socket is ready, so the 100 ms bound the wait without slowing the data.
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // A multi handle reports a transfer's result as a message. When the loop ended the transfer
  // itself there is none and the code stays CURLE_OK, so perform must look at the flags before the
  // code.
  if (!ended_here) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
  }
  // The easy handle must leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

// Held through a shared pointer, so an exchange still running on a pool thread keeps it alive. The
// mutex guards the idle list only; a handle taken from the list belongs to one exchange until it
// is released.
struct Client::State {
  ClientOptions options;
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~State() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The handle used last is taken first, as its connections are the likeliest to be open
        // still.
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // keeps the handle's open connections
        return h;
      }
    }
    return curl_easy_init();
  }

  // Takes ownership of the handle. When eight are idle already, it is closed instead, outside the
  // lock so that other threads need not wait for that.
  void release(CURL* h) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  BlockingPool& pool() const {
    return options.pool != nullptr ? *options.pool : default_blocking_pool();
  }

  Response perform(const Request& request, const StreamHandlers* stream);
};

// Blocks until the exchange is over. The request and the handlers must live that long, since
// libcurl and the callbacks use them in place.
Response Client::State::perform(const Request& request, const StreamHandlers* stream) {
  Exchange ex;
  ex.max_body = options.max_body_bytes;
  ex.read_error_body = request.read_error_body;
  ex.stream = stream;
  ex.last_activity = SteadyClock::now();

  // A streamed exchange has a handle, and so a connection, of its own.
  CURL* h = stream != nullptr ? curl_easy_init() : acquire();
  if (h == nullptr) {
    ex.response.failure = Failure::transport;
    ex.response.error_text = "curl_easy_init failed";
    return std::move(ex.response);
  }
  ex.easy = h;

  // libcurl does not copy header lists, so this one has to outlive the transfer.
  Slist headers;
  bool has_content_type = false;
  bool header_ok = true;
  for (const auto& [name, value] : request.headers) {
    if (text::ascii_iequals(name, "Content-Type")) has_content_type = true;
    header_ok = header_ok && append(headers, name + ": " + value);
  }
  // libcurl would add a form content type to a POST and may add
  // "Expect: 100-continue" to a large one; neither is wanted.
  if (!has_content_type) header_ok = header_ok && append(headers, "Content-Type:");
  // A name with nothing after the colon tells libcurl to leave that header out.
  header_ok = header_ok && append(headers, "Expect:");
  if (!header_ok) {
    release(h);
    ex.response.failure = Failure::transport;
    ex.response.error_text = "out of memory";
    return std::move(ex.response);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Without this libcurl may use signals for its time-outs, which does not work in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.error_buffer);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // An empty proxy disables every proxy, environment variables included.
  const ProxyChoice proxy = choose_proxy(options, request.url);
  if (proxy.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  }
  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  // Redirects are not followed; a 3xx answer comes back as it is, with its status and headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.ca_pem) {
    // CURL_BLOB_COPY makes libcurl take its own copy, so this local may go out of scope before the
    // transfer starts.
    curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the given authorities only
  }
  // Bounds the whole exchange, streamed ones included; zero sets no limit here.
  if (options.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  Slist resolve;
  for (const auto& entry : request.resolve) header_ok = header_ok && append(resolve, entry);
  if (!header_ok) {
    release(h);
    ex.response.failure = Failure::transport;
    ex.response.error_text = "out of memory";
    return std::move(ex.response);
  }
  if (resolve.get() != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  // HEAD must be set as a request without a body, or libcurl would wait for one. Everything else
  // that is not a plain GET goes through the POST path with its method name put in afterwards, so
  // a GET with a body and a PUT or DELETE without one work too, the latter with an empty body.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    // The explicit size lets a body with NUL bytes go out whole. The data itself is not copied and
    // stays in the request.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = CURLE_OK;
  if (stream == nullptr) {
    rc = curl_easy_perform(h);
  } else {
    // The handle is thrown away after a streamed exchange, so its connection is not kept for
    // reuse.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // libcurl calls the progress function only when progress is switched on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    rc = perform_polled(h, ex);
  }
  // The text belongs to the handle, so it is copied before the handle is released or cleaned up.
  char* primary_ip = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &primary_ip) == CURLE_OK && primary_ip != nullptr)
    ex.response.primary_ip = primary_ip;
  if (stream == nullptr) {
    // The handle may outlive this exchange; it must not keep pointers into it.
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    release(h);
  } else {
    curl_easy_cleanup(h);
  }
  // Transfers run on pool threads that outlive OpenSSL's clean-up at exit;
  // their per-thread state (error queue, random generators) would be lost
  // there, so free it now.
  OPENSSL_thread_stop();

  Response& r = ex.response;
  // Comes before any look at the curl code, which is CURLE_OK when the polling loop ended the
  // exchange and an error when a callback did.
  if (stream != nullptr && (ex.stopped_by_handler || ex.idle_expired)) {
    r.failure = ex.idle_expired ? Failure::timed_out : Failure::stopped;
    r.error_text = ex.idle_expired
                       ? fmt::format("{} 毫秒内没有收到任何数据", stream->idle_timeout.count())
                       : std::string("已停止");
    return std::move(r);
  }
  // Stopping at the status makes libcurl report a write error, yet it is a normal outcome here:
  // status and headers without a body, and no failure set.
  if (rc == CURLE_OK || ex.stopped_at_status) {
    if (ex.stopped_at_status) r.body.clear();
    return std::move(r);
  }
  // Also a write error to libcurl, so it is told apart before the general mapping below.
  if (ex.over_limit) {
    r.failure = Failure::body_too_large;
    r.error_text = fmt::format("响应体超过上限（{} 字节）", options.max_body_bytes);
    return std::move(r);
  }
  // The response keeps whatever head and body had arrived. A time-out while connecting counts as
  // timed_out and leaves not_connected false.
  r.failure = rc == CURLE_OPERATION_TIMEDOUT ? Failure::timed_out : Failure::transport;
  r.not_connected = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                    rc == CURLE_COULDNT_RESOLVE_PROXY;
  r.tls_failed = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION ||
                 rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CACERT_BADFILE;
  // The buffer usually says more than the fixed text for the code, which serves when the buffer is
  // empty.
  r.error_text = ex.error_buffer[0] != '\0' ? std::string(ex.error_buffer)
                                            : std::string(curl_easy_strerror(rc));
  return std::move(r);
}

Result<Client> Client::create(ClientOptions options) {
  if (auto st = global_init(); !st) return std::unexpected(std::move(st.error()));
  auto state = std::make_shared<State>();
  state->options = options;
  // Making one handle now lets a broken libcurl show up here rather than at the first request. The
  // handle is not wasted: it becomes the first idle one.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return fail("curl_easy_init failed");
  state->idle.push_back(probe);
  return Client(std::move(state));
}

const ClientOptions& Client::options() const { return state_->options; }

Response Client::send_blocking(const Request& request) const {
  return state_->perform(request, nullptr);
}

// The handlers run on the calling thread, from inside this call.
Response Client::send_streaming(const Request& request, const StreamHandlers& handlers) const {
  return state_->perform(request, &handlers);
}

// The closure owns the request and a share of the state, so the exchange does not depend on the
// Client living until it ends.
quarn_core::Async<Response> Client::send(Request request) const {
  // A local, not a temporary inside the co_await: g++ 12 mishandles
  // temporaries with owning members there.
  auto exchange = [state = state_, req = std::move(request)] {
    // An exception out of perform, such as a failed allocation, becomes a transport failure and so
    // reaches the caller in the same form as a network error.
    try {
      return state->perform(req, nullptr);
    } catch (const std::exception& e) {
      Response r;
      r.failure = Failure::transport;
      r.error_text = e.what();
      return r;
    }
  };
  co_return co_await run_blocking(state_->pool(), std::move(exchange));
}

}  // namespace quarn_core::http
