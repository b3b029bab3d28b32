#pragma once
// The detached-signature check for documents the program trusts only when one
// of its built-in keys signed them (the official plugin index, the release
// manifest). Ed25519, strict: a forged signature that only the bare
// verification equation would take is refused.

#include <span>
#include <string>
#include <string_view>

namespace quarn_plugins::sign {

// Whether `signature_text` is an Ed25519 signature of `prefix` followed by
// `body` under one of `public_keys`. The signature is 128 hex digits, padded
// standard base64 or unpadded URL-safe base64, white space around it only;
// keys are 64 hex digits, and a key that does not decode or is not a usable
// point is skipped. Pure: no state, any thread.
[[nodiscard]] bool verify(std::string_view prefix, std::string_view body,
                          std::string_view signature_text,
                          std::span<const std::string> public_keys);

}  // namespace quarn_plugins::sign
