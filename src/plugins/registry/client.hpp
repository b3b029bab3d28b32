#pragma once
// The registry's outgoing HTTP: a client built per use on the shared one,
// with its time-outs, its user agent, the environment's proxies and the
// system's certificate store; a GET that follows redirects by the address
// rule and never reads a body past a cap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"

namespace quarn_plugins::registry {

inline constexpr std::string_view kUserAgent = "halvane-plugins/0.2.0";
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
// Longest client error text that short_err gives, in characters.
inline constexpr std::size_t kShortErrChars = 160;

// What a test puts in place of the process's surroundings; production code
// leaves both unset.
struct ClientSetup {
  // The shared client's own options: the environment its proxies are read
  // from (none: the process's) and the authorities TLS trusts (none: the
  // system store).
  decltype(quarn_core::http::ClientOptions::environment) environment;
  decltype(quarn_core::http::ClientOptions::ca_pem) ca_pem;
};

// A new client whose requests each end after `total` at the latest.
[[nodiscard]] quarn_core::Result<quarn_core::http::Client> client(std::chrono::milliseconds total,
                                                                  ClientSetup setup = {});

// A failure of one exchange, as short_err reads it.
struct ClientError {
  enum class Kind { timed_out, not_connected, redirect, other };
  Kind kind = Kind::other;
  std::string text;  // the client's own description, or the redirect rule's refusal
  bool tls = false;  // the TLS handshake or the certificate failed
};

// "超时", "连接失败", "重定向被拦下（公网要 https）", or the client's own text cut
// to kShortErrChars.
[[nodiscard]] std::string short_err(const ClientError& error);

// Why a capped GET gave no body, for each caller to word its own way.
struct CappedFailure {
  enum class Step {
    no_reply,     // no reply head: a failed connection, a time-out, a refused redirect
    status,       // a final status outside 200-299 (a redirect not followed included)
    stated_size,  // the announced length is above the cap; nothing of the body was read
    grown_size,   // the body grew past the cap while it was read
    interrupted,  // the body stopped arriving
  };
  Step step = Step::no_reply;
  ClientError cause;  // no_reply and interrupted
  long status = 0;    // status
  std::uint64_t stated_length = 0;  // stated_size
};

// The one GET loop under fetch_capped: redirects followed by check_redirect,
// a stated length above the cap refused before the body is read, a growing
// body after the piece that passes it (a body of exactly `cap` passes).
[[nodiscard]] std::expected<std::string, CappedFailure> get_capped_blocking(
    const quarn_core::http::Client& client, const std::string& url, std::uint64_t cap,
    const std::atomic<bool>* abandoned = nullptr);

// get_capped_blocking on the client's blocking pool; a cancelled call (the
// awaiting coroutine's cancellation slot) ends its transfer within about 100 ms.
[[nodiscard]] quarn_core::Async<std::expected<std::string, CappedFailure>> get_capped(
    quarn_core::http::Client client, std::string url, std::uint64_t cap);

// The body of a GET of `url`, at most `cap` bytes of it. Redirects are
// followed by check_redirect; a stated length above the cap is refused before
// the body is read, a growing body after the piece that passes it. Runs on the
// blocking pool; a cancelled call (the awaiting coroutine's cancellation
// slot) ends its transfer within about 100 ms.
[[nodiscard]] quarn_core::Async<quarn_core::Result<std::string>> fetch_capped(
    quarn_core::http::Client client, std::string url, std::uint64_t cap);

// The same exchange on the calling thread, for code already on a blocking
// thread. `abandoned`, when given, is read while the exchange runs.
[[nodiscard]] quarn_core::Result<std::string> fetch_capped_blocking(
    const quarn_core::http::Client& client, const std::string& url, std::uint64_t cap,
    const std::atomic<bool>* abandoned = nullptr);

}  // namespace quarn_plugins::registry
