/*
 * Computes the HMAC-SHA256 signatures of push requests and replies. Both join their fields with
 * line feeds, end with the body's SHA-256 digest and use the normalised pass phrase as key, so its
 * grouping and letter case do not matter. Both sides must build identical bytes: a change to field
 * order or separators breaks peers without the same change.
 */
#include "server/push/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "core/hash/sha256.hpp"
#include "server/push/settings.hpp"

namespace halvane::push {

std::string hmac_sha256_hex(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // Only an exhausted allocator fails this; an empty MAC would be wrong.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(),
           &len) == nullptr)
    std::abort();
  // Verification runs on pool threads that outlive OpenSSL's clean-up at
  // exit; their per-thread state would be lost there, so free it now.
  OPENSSL_thread_stop();
  return quarn_core::hash::lower_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

std::string sign_request_digest(std::string_view key, std::string_view method,
                                std::string_view target, std::string_view ts,
                                std::string_view nonce, std::string_view body_sha256_hex) {
  // Only the method is normalised, so "post" and "POST" sign alike; target, timestamp and nonce
  // are signed byte for byte as given.
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string text =
      fmt::format("{}\n{}\n{}\n{}\n{}", upper, target, ts, nonce, body_sha256_hex);
  return hmac_sha256_hex(normalize_receive_key(key), text);
}

std::string sign_request(std::string_view key, std::string_view method, std::string_view target,
                         std::string_view ts, std::string_view nonce, std::string_view body) {
  return sign_request_digest(key, method, target, ts, nonce, quarn_core::hash::sha256_hex(body));
}

std::string sign_reply(std::string_view key, std::string_view nonce, unsigned status,
                       std::string_view body) {
  // The nonce ties the reply to one request, and the fixed first line sets its text apart from
  // that of a request, which starts with the method.
  const std::string text =
      fmt::format("REPLY\n{}\n{}\n{}", nonce, status, quarn_core::hash::sha256_hex(body));
  return hmac_sha256_hex(normalize_receive_key(key), text);
}

}  // namespace halvane::push
