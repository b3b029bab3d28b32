#pragma once
// The signature of a push request and of its reply. The pass phrase never
// crosses the network: the sender proves it knows it by an HMAC-SHA256 over
//   METHOD "\n" target "\n" ts "\n" nonce "\n" hex(sha256(body))
// keyed by the normalised pass phrase, written as 64 lower-case hex digits.
// A receiver's reply is signed the same way over
//   "REPLY" "\n" nonce "\n" status "\n" hex(sha256(body))
// so the sender knows the answer came from the machine holding the pass phrase.

#include <string>
#include <string_view>

namespace halvane::push {

inline constexpr std::string_view kTimestampHeader = "x-quarn-push-ts";
inline constexpr std::string_view kNonceHeader = "x-quarn-push-nonce";
inline constexpr std::string_view kSignatureHeader = "x-quarn-push-sig";
inline constexpr std::string_view kReplySignatureHeader = "x-quarn-push-reply-sig";

// HMAC-SHA256 of `text` under `key`, as 64 lower-case hex digits.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view text);

// The request signature from the body's digest (64 lower-case hex digits);
// the pass phrase is normalised and the method upper-cased here.
[[nodiscard]] std::string sign_request_digest(std::string_view key, std::string_view method,
                                              std::string_view target, std::string_view ts,
                                              std::string_view nonce,
                                              std::string_view body_sha256_hex);

// The same over the body itself. Hashes: blocking for a large body.
[[nodiscard]] std::string sign_request(std::string_view key, std::string_view method,
                                       std::string_view target, std::string_view ts,
                                       std::string_view nonce, std::string_view body);

[[nodiscard]] std::string sign_reply(std::string_view key, std::string_view nonce,
                                     unsigned status, std::string_view body);

}  // namespace halvane::push
