#include "server/push/sender.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/json/reader.hpp"
#include "core/text/ascii_case.hpp"
#include "server/push/signing.hpp"
#include "core/http/reason_phrase.hpp"

namespace halvane::push {

namespace {

using quarn_core::ErrorKind;
namespace json = quarn_core::json;
namespace chttp = quarn_core::http;

std::optional<std::string> header_of(const chttp::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (quarn_core::text::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

quarn_core::Error peer_failure(std::string message) {
  return quarn_core::Error(ErrorKind::upstream, std::move(message));
}

}  // namespace

std::optional<std::string> resolve_entry(std::string_view base_url, std::string_view ip) {
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos || ip.empty()) return std::nullopt;
  std::string_view authority = base_url.substr(scheme_end + 3);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  // libcurl wants an IPv6 address of a resolve entry in brackets.
  const bool v6 = ip.find(':') != std::string_view::npos;
  return fmt::format("{}:{}:{}{}{}", host, port, v6 ? "[" : "", ip, v6 ? "]" : "");
}

const quarn_core::Result<chttp::Client>& peer_client() {
  // A function-local static: built once, also under concurrent first use.
  static const quarn_core::Result<chttp::Client> client = [] {
    chttp::ClientOptions options;
    options.total_timeout = kPeerTotalTimeout;
    options.connect_timeout = kPeerConnectTimeout;
    options.max_body_bytes = kPeerReplyLimit;
    auto made = chttp::Client::create(options);
    // Without a client no peer is reached: the sender failed, as a call that
    // gets no connection does.
    if (!made)
      return quarn_core::Result<chttp::Client>(
          std::unexpected(peer_failure(made.error().joined())));
    return made;
  }();
  return client;
}

quarn_core::Async<quarn_core::Result<PeerReply>> send_signed(const chttp::Client& client,
                                                             PeerRequest request,
                                                             const PushEffects& effects) {
  auto nonce_bytes = new_nonce(effects.random);
  if (!nonce_bytes) co_return std::unexpected(std::move(nonce_bytes.error()));
  const std::string nonce = hex_lower(*nonce_bytes);
  const std::string ts = std::to_string(effects.clock->now_ms() / 1000);
  const bool get = request.method == "GET";
  const std::string method = get ? "GET" : "POST";
  // Moved, not copied: for a precheck the body is the whole package.
  std::string body = get ? std::string() : std::move(request.body);
  // Hashing the body (a whole package for a precheck) stays off the event loop.
  const std::string signature = co_await quarn_core::run_blocking(
      [&] { return sign_request(request.key, method, request.path, ts, nonce, body); });

  chttp::Request call;
  call.method = method;
  call.url = request.base_url + request.path;
  call.read_error_body = true;
  call.headers = {{std::string(kTimestampHeader), ts},
                  {std::string(kNonceHeader), nonce},
                  {std::string(kSignatureHeader), signature}};
  if (!get) {
    call.headers.emplace_back("content-type", request.content_type);
    call.body = std::move(body);
  }
  if (request.pinned_ip) {
    auto entry = resolve_entry(request.base_url, *request.pinned_ip);
    if (entry) call.resolve.push_back(std::move(*entry));
  }
  chttp::Response reply = co_await client.send(std::move(call));

  const std::string& base = request.base_url;
  if (reply.failure == chttp::Failure::timed_out)
    co_return std::unexpected(peer_failure(fmt::format(kPeerTimedOutText, base)));
  if (!reply.ok() || !reply.head_arrived)
    co_return std::unexpected(peer_failure(fmt::format(kPeerUnreachableText, base)));
  if (reply.status == 404)
    co_return std::unexpected(peer_failure(fmt::format(kPeerTooOldText, base)));
  if (reply.status < 200 || reply.status > 299) {
    if (auto parsed = json::parse(reply.body); parsed && parsed->is_object()) {
      const auto* error = parsed->as_object().find("error");
      if (error && error->is_string())
        co_return std::unexpected(peer_failure(error->as_string()));
    }
    const std::string code =
        quarn_core::http::status_with_reason(static_cast<unsigned>(reply.status));
    co_return std::unexpected(peer_failure(fmt::format(kPeerStatusText, base, code)));
  }
  const auto reply_sig = header_of(reply.headers, kReplySignatureHeader);
  const std::string expected = co_await quarn_core::run_blocking([&] {
    return sign_reply(request.key, nonce, static_cast<unsigned>(reply.status), reply.body);
  });
  if (!reply_sig || quarn_core::text::to_ascii_lower(*reply_sig) != expected)
    co_return std::unexpected(peer_failure(fmt::format(kPeerUnsignedReplyText, base)));

  PeerReply out;
  out.reached_ip = std::move(reply.primary_ip);
  auto parsed = json::parse(reply.body);
  out.body = parsed ? std::move(*parsed) : json::Value(json::Object{});
  co_return out;
}

quarn_core::Async<quarn_core::Result<PeerReply>> send_signed(PeerRequest request,
                                                             const PushEffects& effects) {
  const auto& client = peer_client();
  if (!client) co_return std::unexpected(client.error());
  co_return co_await send_signed(*client, std::move(request), effects);
}

quarn_core::Async<quarn_core::Result<PeerReply>> hello(const chttp::Client& client,
                                                       std::string base_url, std::string key,
                                                       const PushEffects& effects) {
  PeerRequest request{.base_url = std::move(base_url),
                      .key = std::move(key),
                      .method = "GET",
                      .path = "/api/push/in/hello",
                      .body = {},
                      .content_type = {},
                      .pinned_ip = std::nullopt};
  co_return co_await send_signed(client, std::move(request), effects);
}

}  // namespace halvane::push
