/*
 * Fetches a body over HTTP into memory under a byte cap and turns each way this can fail into a
 * typed reason. get_capped_blocking holds the one GET loop: it sends a request, lets the stream
 * handlers judge head and body as they arrive, then follows a redirect or returns. get_capped runs
 * that loop on a blocking pool and ties it to the awaiting coroutine's cancellation through a
 * flag. The two fetch_capped forms only add wording, so a rule about redirects or sizes belongs in
 * the loop.
 */
#include "plugins/registry/client.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "core/async/abandon_mark.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/ascii_case.hpp"
#include "core/url/web_url.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/store/paths.hpp"
#include "core/http/reason_phrase.hpp"

namespace quarn_plugins::registry {

namespace {

namespace http = quarn_core::http;
using quarn_core::Error;
using quarn_core::ErrorKind;

// A time-out is tested first, so an exchange marked both timed out and not connected counts as
// timed_out. Whatever is neither stays Kind::other, for which short_err shows the client's own
// text.
ClientError error_of(const http::Response& r) {
  ClientError e;
  e.text = r.error_text;
  e.tls = r.tls_failed;
  if (r.failure == http::Failure::timed_out) {
    e.kind = ClientError::Kind::timed_out;
  } else if (r.not_connected) {
    e.kind = ClientError::Kind::not_connected;
  }
  return e;
}

// The client's text becomes the inner error and the message its context, so the full cause is kept
// even where short_err has cut or replaced it.
Error failure(ErrorKind kind, std::string message, const ClientError& cause) {
  return Error(kind, cause.text).context(kind, std::move(message));
}

// The most room reserved ahead for a body of unstated length.
constexpr std::uint64_t kReserveAtMost = std::uint64_t{256} << 20;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> header(const http::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (quarn_core::text::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

// A length the body can be held to: one Content-Length of digits only, and
// no transfer coding that would override it.
std::optional<std::uint64_t> stated_length(const http::Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [n, v] : headers) {
    if (quarn_core::text::ascii_iequals(n, "Transfer-Encoding")) return std::nullopt;
    if (!quarn_core::text::ascii_iequals(n, "Content-Length")) continue;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // from_chars stops at the first non-digit, so "12, 12" leaves end short of the text's end and
    // gives no length; a number too large for 64 bits fails through ec. Having no length is no
    // refusal: the on_body check in get_capped_blocking still holds the cap.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    if (length && *length != value) return std::nullopt;
    length = value;
  }
  return length;
}

}  // namespace

quarn_core::Result<http::Client> client(std::chrono::milliseconds total, ClientSetup setup) {
  http::ClientOptions options;
  // This limit holds per request, and get_capped_blocking sends one request per redirect hop, so a
  // chain can take longer than total altogether.
  options.total_timeout = total;
  options.connect_timeout = kConnectTimeout;
  options.proxy = http::ProxyPolicy::environment;
  options.environment = std::move(setup.environment);
  options.user_agent = std::string(kUserAgent);
  options.ca_pem = std::move(setup.ca_pem);
  auto made = http::Client::create(std::move(options));
  if (!made)
    return std::unexpected(std::move(made.error()).context(ErrorKind::internal, "建 HTTP 客户端失败"));
  return std::move(*made);
}

std::string short_err(const ClientError& error) {
  switch (error.kind) {
    case ClientError::Kind::timed_out:
      return "超时";
    case ClientError::Kind::not_connected:
      return "连接失败";
    case ClientError::Kind::redirect:
      return "重定向被拦下（公网要 https）";
    case ClientError::Kind::other:
      break;
  }
  return store::truncate_chars(error.text, kShortErrChars);
}

std::expected<std::string, CappedFailure> get_capped_blocking(const http::Client& client,
                                                             const std::string& url,
                                                             std::uint64_t cap,
                                                             const std::atomic<bool>* abandoned) {
  using Step = CappedFailure::Step;
  // Each address asked so far, the first included, for check_redirect to judge the next target by.
  // The loop counts no hops itself, so a refusal of a long or circular chain can come only from
  // there.
  std::vector<std::string> requested;
  std::string current = url;
  for (;;) {
    requested.push_back(current);
    // Made anew on each hop, so nothing of a redirect's reply reaches the next one. The handlers
    // write to these locals, and the code after send_streaming reads from them why the transfer
    // stopped.
    std::string body;
    std::optional<std::string> location;
    std::optional<std::uint64_t> refused_length;
    bool over_cap = false;
    long status = 0;

    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Response& head) {
      status = head.status;
      if (is_redirect(status)) {
        location = header(head.headers, "Location");
        return false;
      }
      if (status < 200 || status > 299) return false;
      const auto length = stated_length(head.headers);
      if (length && *length > cap) {
        refused_length = length;
        return false;
      }
      // Room for the whole body at once, so it is never copied while it
      // grows: memory is taken only as pages are written, so an unstated
      // length costs the bytes that arrive, not the cap.
      body.reserve(static_cast<std::size_t>(length ? *length : std::min(cap, kReserveAtMost)));
      return true;
    };
    handlers.on_body = [&](std::string_view piece) {
      // The piece that would take the body past the cap is not kept.
      if (piece.size() > cap - body.size()) {
        over_cap = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    handlers.should_stop = [abandoned] { return abandoned != nullptr && abandoned->load(); };

    http::Request request;
    request.url = current;
    const http::Response r = client.send_streaming(request, handlers);

    // The order of the checks from here on matters: a handler that returned false left its reason
    // in the locals, and these are tested before r.ok(), so a refusal made here is not reported as
    // a broken transfer.
    if (r.head_arrived && is_redirect(status)) {
      // A redirect without a usable target is as good as one to a refused address.
      const auto base = quarn_core::url::parse_web_url(current);
      std::optional<quarn_core::url::WebUrl> target;
      // A relative Location is joined onto the address just requested, not onto the first one:
      // after a hop from /a/x to /c/y, "z" means /c/z.
      if (base && location) target = quarn_core::url::parse_web_url(*location, &*base);
      std::string target_text = target ? target->href() : location.value_or("");
      auto verdict = target ? check_redirect(target_text, requested)
                            : quarn_core::Status(quarn_core::fail(
                                  ErrorKind::forbidden, "重定向到了不允许的地址（公网要 https）"));
      if (!verdict)
        return std::unexpected(CappedFailure{
            .step = Step::no_reply,
            .cause = {ClientError::Kind::redirect, verdict.error().message()}});
      current = std::move(target_text);
      continue;
    }
    if (!r.head_arrived)
      return std::unexpected(CappedFailure{.step = Step::no_reply, .cause = error_of(r)});
    if (status < 200 || status > 299)
      return std::unexpected(CappedFailure{.step = Step::status, .status = status});
    if (refused_length)
      return std::unexpected(
          CappedFailure{.step = Step::stated_size, .stated_length = *refused_length});
    if (over_cap) return std::unexpected(CappedFailure{.step = Step::grown_size});
    // Reached only with a 2xx head and a body within the cap, so a failure here belongs to the
    // transfer itself; the bytes already held are dropped.
    if (!r.ok()) return std::unexpected(CappedFailure{.step = Step::interrupted, .cause = error_of(r)});
    // A body far below the room reserved for it gives the rest back.
    if (body.capacity() / 2 > body.size()) body.shrink_to_fit();
    return body;
  }
}

quarn_core::Async<std::expected<std::string, CappedFailure>> get_capped(http::Client client,
                                                                        std::string url,
                                                                        std::uint64_t cap) {
  // Set when the caller gives up or this frame goes away; the job reads it.
  const auto slot = (co_await boost::asio::this_coro::cancellation_state).slot();
  const quarn_core::AbandonMark mark(slot);
  const auto& abandoned = mark.flag();
  quarn_core::BlockingPool& pool = client.options().pool != nullptr
                                       ? *client.options().pool
                                       : quarn_core::default_blocking_pool();
  // The job captures copies, the flag's handle among them, because it may still be running when
  // this frame is gone; a reference to a local would then dangle.
  auto job = [client, url, cap, abandoned] {
    return get_capped_blocking(client, url, cap, abandoned.get());
  };
  co_return co_await quarn_core::run_blocking(pool, std::move(job));
}

namespace {

// The registry's words for a failed capped GET.
Error worded(const std::string& url, std::uint64_t cap, const CappedFailure& f) {
  using Step = CappedFailure::Step;
  // Here url is the address first asked for, so after redirects the message still names that one
  // and not the hop that failed.
  switch (f.step) {
    case Step::no_reply:
      return failure(ErrorKind::upstream, fmt::format("连不上 {}：{}", url, short_err(f.cause)),
                     f.cause);
    case Step::status:
      return Error(ErrorKind::upstream,
                   fmt::format("{} 返回 {}", url,
                               quarn_core::http::status_with_reason(
                                   static_cast<unsigned>(f.status))));
    case Step::stated_size:
      return Error(ErrorKind::upstream,
                   fmt::format("{} 太大（{} 字节，上限 {}）", url, f.stated_length, cap));
    case Step::grown_size:
      return Error(ErrorKind::upstream, fmt::format("{} 太大（超过 {} 字节）", url, cap));
    case Step::interrupted:
      break;
  }
  return failure(ErrorKind::upstream, fmt::format("下载 {} 中断：{}", url, short_err(f.cause)),
                 f.cause);
}

}  // namespace

quarn_core::Result<std::string> fetch_capped_blocking(const http::Client& client,
                                                      const std::string& url, std::uint64_t cap,
                                                      const std::atomic<bool>* abandoned) {
  auto got = get_capped_blocking(client, url, cap, abandoned);
  if (!got) return std::unexpected(worded(url, cap, got.error()));
  return std::move(*got);
}

quarn_core::Async<quarn_core::Result<std::string>> fetch_capped(http::Client client, std::string url,
                                                                std::uint64_t cap) {
  // The url is copied, not moved, because worded needs it after the await.
  auto got = co_await get_capped(std::move(client), url, cap);
  if (!got) co_return std::unexpected(worded(url, cap, got.error()));
  co_return std::move(*got);
}

}  // namespace quarn_plugins::registry
