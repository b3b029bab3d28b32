#include "plugins/sign/verify.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/white_space.hpp"

namespace quarn_plugins::sign {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Encoding = std::array<std::uint8_t, 32>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

int base64_value(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

// Our own decoder, strict where common ones are lenient: no character is
// skipped, padding is exactly what the length needs (standard) or absent
// (URL-safe), and the bits past the last whole byte must be zero, so every
// signature has a single accepted text per alphabet.
std::optional<Bytes> decode_base64(std::string_view text, bool url_safe) {
  if (url_safe) {
    if (text.find('=') != std::string_view::npos) return std::nullopt;
  } else {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    if (text.ends_with("==")) {
      text.remove_suffix(2);
    } else if (text.ends_with('=')) {
      text.remove_suffix(1);
    }
  }
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = base64_value(c, url_safe);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // unused low bits of the last symbol
  return out;
}

std::optional<Bytes> decode_signature(std::string_view text) {
  if (text.size() == 128 && std::ranges::all_of(text, [](char c) { return hex_value(c) >= 0; })) {
    return decode_hex(text);
  }
  if (auto standard = decode_base64(text, false)) return standard;
  return decode_base64(text, true);
}

// Little-endian 32-byte numbers.
constexpr Encoding kFieldPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr Encoding kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The y coordinates of the points of order 1, 2, 4 and 8: 1, p - 1, 0, and
// the order-8 pair y and p - y.
constexpr Encoding kOrderEightY = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                   0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                   0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
constexpr Encoding kOrderEightOtherY = {
    0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
    0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
constexpr Encoding kZero = {};
constexpr Encoding kOne = {1};
constexpr Encoding kPrimeMinusOne = {
    0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

bool less_than(const std::uint8_t* a, const Encoding& b) {
  for (std::size_t i = 32; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// OpenSSL checks the equation and s < L but takes non-canonical and
// small-order points, with which a signature can hold for any message; such
// points are refused here before the library sees them.
bool is_strict_point(const std::uint8_t* encoded) {
  Encoding y{};
  std::copy(encoded, encoded + 32, y.begin());
  const bool x_odd = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  if (!less_than(y.data(), kFieldPrime)) return false;
  // x is 0 only for y = 1 and y = p - 1; its sign bit cannot be set.
  if (x_odd && (y == kOne || y == kPrimeMinusOne)) return false;
  return y != kZero && y != kOne && y != kPrimeMinusOne && y != kOrderEightY &&
         y != kOrderEightOtherY;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool openssl_verify(const Bytes& key, const Bytes& signature, std::string_view message) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

bool verify(std::string_view prefix, std::string_view body, std::string_view signature_text,
            std::span<const std::string> public_keys) {
  const std::string_view text = quarn_core::text::trim(signature_text);
  if (text.empty()) return false;
  const std::optional<Bytes> signature = decode_signature(text);
  if (!signature || signature->size() != 64) return false;
  // R is the first half, s the second.
  if (!is_strict_point(signature->data()) || !less_than(signature->data() + 32, kGroupOrder)) {
    return false;
  }

  // One buffer for the one-shot check; appended as chars, so both halves are
  // plain block copies (a char range inserted into a byte vector is copied
  // one element at a time).
  std::string message;
  message.reserve(prefix.size() + body.size());
  message.append(prefix);
  message.append(body);

  bool verified = false;
  for (const std::string& key_text : public_keys) {
    const std::optional<Bytes> key = decode_hex(quarn_core::text::trim(key_text));
    if (!key || key->size() != 32 || !is_strict_point(key->data())) continue;
    if (openssl_verify(*key, *signature, message)) {
      verified = true;
      break;
    }
  }
  // Checks run on pool threads that outlive OpenSSL's clean-up at exit; their
  // per-thread state would be lost there, so free it now.
  OPENSSL_thread_stop();
  return verified;
}

}  // namespace quarn_plugins::sign
