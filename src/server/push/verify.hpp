#pragma once
// The receiver's check of a signed push request, in two stages so that
// nothing of an unauthenticated body is read or hashed before the cheap
// checks: verify_head (lock-out, the receiving switch, the headers' form, the
// clock) before the body, verify_body (the body's digest off every lock, then
// the signature and the replay test) after it.
//
// The nonces of accepted requests also go to `push-nonces.json` in the data
// directory before the request passes, and a data directory's state starts
// from that file, so a request recorded on the way is refused as a replay
// after a restart too, for as long as its stamp is within the allowed skew.
//
// Failures of requests that carry the signature headers are counted per
// peer; the fifth within ten minutes locks the peer out for ten minutes. A
// request without them is refused and logged but not counted, so that no
// page a browser on the sender's machine opens can lock the sender out. The counts, lock-outs and seen nonces of each data
// directory live in memory behind one process-wide lock, the verification
// lock, which is never held together with the push-settings lock: refusals go
// to the receive log only after it is released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "server/http/body.hpp"
#include "server/http/headers.hpp"
#include "server/push/primitives.hpp"

namespace halvane::push {

inline constexpr std::int64_t kAllowedSkewSec = 300;
inline constexpr std::size_t kNonceMinChars = 16;
inline constexpr std::size_t kNonceMaxChars = 64;
// More than twice the allowed skew: a request stamped 300 s ahead is still
// fresh 600 s after it was first accepted, so its nonce must outlive that.
inline constexpr std::chrono::seconds kNonceRetention{660};
inline constexpr std::chrono::seconds kFailureWindow{600};
inline constexpr std::uint32_t kLockThreshold = 5;
inline constexpr std::chrono::seconds kLockDuration{600};
// Past this many failure records, those whose window is over and that carry
// no running lock are dropped (they change no outcome: the next failure of
// that peer starts a new window either way).
inline constexpr std::size_t kMaxFailureRecords = 1024;

// Which check refused; the kind of each is in Refusal::error.
enum class RefusalReason {
  locked_out,
  receiving_off,
  unsigned_request,
  malformed,
  clock_skew,
  bad_signature,
  replay,
  body_unreadable,
  nonce_unsaved,
};

struct Refusal {
  RefusalReason reason = RefusalReason::bad_signature;
  std::string message;

  // The refusal as an error value: a lock-out is rate_limited, receiving
  // switched off forbidden, an unreadable spooled body or a nonce that could
  // not be stored internal, and every failed proof of the sender
  // unauthenticated.
  [[nodiscard]] quarn_core::Error error() const;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <class T>
using Checked = std::expected<T, Refusal>;

inline constexpr std::string_view kLockedOutText = "口令错太多次，已锁定，{} 分钟后再试";
inline constexpr std::string_view kReceivingOffText =
    "这台机器没有打开「接收下发」，请到它本机的设置页打开";
inline constexpr std::string_view kUnsignedText =
    "缺少下发签名（要从另一台 QUARN 的「下发到其他机器」发起）";
inline constexpr std::string_view kMalformedText = "签名格式不对";
inline constexpr std::string_view kSkewText = "两台机器的时钟差了 {} 秒（超过 {} 秒），请先校准时间";
inline constexpr std::string_view kBadSignatureText = "口令不对（或请求被改过）";
inline constexpr std::string_view kReplayText = "这个请求已经用过（重放），拒绝";
inline constexpr std::string_view kNonceUnsavedText = "记不下这次请求的编号（{}），请稍后重试";

inline constexpr std::string_view kNonceFileName = "push-nonces.json";

using MonoTime = std::chrono::steady_clock::time_point;

struct FailureRecord {
  MonoTime first_failure;             // start of the counting window
  std::optional<MonoTime> locked_until;
  std::uint32_t count = 0;            // failures in the window
};

struct SeenNonce {
  MonoTime accepted;
  std::int64_t stamp = 0;  // the request's x-quarn-push-ts
};

// The verification state of one data directory; its nonces are kept in
// push-nonces.json too, the rest is lost with the process.
struct ReceiveGuard {
  std::unordered_map<std::string, FailureRecord> failures;  // by peer address
  std::unordered_map<std::string, SeenNonce> seen_nonces;   // by nonce as received
};

// What the head stage accepted, for the body stage.
struct SignedHead {
  std::filesystem::path data_dir;
  std::string peer;        // the address failures count under; 0.0.0.0 when unknown
  std::string peer_label;  // the address as the receive log shows it
  std::string action;      // the step's label in the receive log
  std::string method;
  std::string target;
  std::string timestamp;
  std::int64_t stamp = 0;  // the timestamp's value
  std::string nonce;
  std::string signature;  // lower-cased
  std::string key;        // the normalised pass phrase in force at the head
  PushEffects effects;
};

// The checks that need no body. Reads push-receive.json and may write the
// receive log: blocking. `target` is the path and query as received.
[[nodiscard]] Checked<SignedHead> verify_head(const std::filesystem::path& data_dir,
                                              const http::HeaderMap& headers,
                                              std::string_view target, std::string_view method,
                                              std::string_view action,
                                              const PushEffects& effects = {});

// The signature and the replay test once the body's digest is known:
// blocking (the receive log).
[[nodiscard]] Checked<void> verify_digest(const SignedHead& head,
                                          std::string_view body_sha256_hex);

// The body stage: hashes on the blocking pool with no lock held, then
// verify_digest there too. `head` and `body` must outlive the call.
[[nodiscard]] quarn_core::Async<Checked<void>> verify_body(const SignedHead& head,
                                                           std::string_view body);
[[nodiscard]] quarn_core::Async<Checked<void>> verify_body(const SignedHead& head,
                                                           const http::SpooledBody& body);

// Both stages for a small body already in memory: blocking.
[[nodiscard]] Checked<void> verify_incoming(const std::filesystem::path& data_dir,
                                            const http::HeaderMap& headers,
                                            std::string_view target, std::string_view method,
                                            std::string_view body, std::string_view action,
                                            const PushEffects& effects = {});

// What is counted against `peer` (its address; 0.0.0.0 for requests without
// one) in the state of `data_dir`, for the settings page and diagnostics.
[[nodiscard]] std::optional<FailureRecord> failure_record(const std::filesystem::path& data_dir,
                                                          std::string_view peer);

// The digest of a spooled body, read in 1 MiB chunks: blocking.
[[nodiscard]] quarn_core::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace halvane::push
