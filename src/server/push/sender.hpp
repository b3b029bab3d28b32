#pragma once
// The sending side of push: every call to a peer is signed with the peer's
// pass phrase, and every successful reply must carry the peer's reply
// signature, so a host that merely answers at the typed address is never taken
// for the peer (it would otherwise receive the whole project).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "server/push/primitives.hpp"

namespace halvane::push {

inline constexpr std::chrono::milliseconds kPeerConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kPeerTotalTimeout{120'000};
// What a peer's reply may hold: the replies are small JSON documents.
inline constexpr std::size_t kPeerReplyLimit = std::size_t{4} << 20;

inline constexpr std::string_view kPeerTimedOutText = "{} 没在限定时间内回话";
inline constexpr std::string_view kPeerUnreachableText =
    "连不上 {}：对方没开机、服务没在跑，或地址 / 端口不对";
inline constexpr std::string_view kPeerTooOldText = "{}: 不支持接收下发（对方版本太旧，先升级）";
inline constexpr std::string_view kPeerStatusText = "{} 回 HTTP {}";
inline constexpr std::string_view kPeerUnsignedReplyText =
    "{} 的应答没有正确的口令签名，可能不是要找的那台机器，已停止";

// One signed call. `path` is the target below the base address, query included.
struct PeerRequest {
  std::string base_url;  // "scheme://host:port"
  std::string key;       // the peer's pass phrase
  std::string method = "GET";
  std::string path;
  std::string body;
  std::string content_type = "application/json";
  // The address the connection must reach (a verified hello's), if pinned.
  std::optional<std::string> pinned_ip;
};

struct PeerReply {
  quarn_core::json::Value body;  // {} when the reply was not JSON
  std::string reached_ip;        // the address the connection reached
};

// The one client of every peer call: connect 5 s, whole call 120 s, direct,
// no redirect followed, TLS verified. Built on first use, safe from any thread;
// its error when the HTTP library cannot be set up.
[[nodiscard]] const quarn_core::Result<quarn_core::http::Client>& peer_client();

// Sends `request` signed through `client`; a failure is unavailable with the
// texts above, a refusal the peer explained keeps its `error` text.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PeerReply>> send_signed(
    const quarn_core::http::Client& client, PeerRequest request, const PushEffects& effects = {});
[[nodiscard]] quarn_core::Async<quarn_core::Result<PeerReply>> send_signed(
    PeerRequest request, const PushEffects& effects = {});

// The peer's view of itself, signed both ways: GET /api/push/in/hello.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PeerReply>> hello(
    const quarn_core::http::Client& client, std::string base_url, std::string key,
    const PushEffects& effects = {});

// The host and port of a "scheme://host:port" base, as a libcurl resolve
// entry pinned to `ip`.
[[nodiscard]] std::optional<std::string> resolve_entry(std::string_view base_url,
                                                       std::string_view ip);

}  // namespace halvane::push
