/*
 * Generates an Ed25519 pair through OpenSSL and keeps both the key object, used for signing, and
 * its raw halves, which tests hand out as bytes or text. Failed OpenSSL calls are reported as test
 * failures, not exceptions.
 */
#include "support/signing_key.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvane_test {

TestSigningKey::TestSigningKey() : public_key_(32), seed_(32) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &raw), 1);
  EVP_PKEY_CTX_free(ctx);
  // The deleter is stored with the pointer, so the header needs no OpenSSL type, and copies of the
  // object share one key.
  pkey_ = std::shared_ptr<void>(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  std::size_t n = public_key_.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(raw, public_key_.data(), &n), 1);
  // The length is both input and output, so it is set again for the second buffer.
  n = seed_.size();
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(raw, seed_.data(), &n), 1);
}

TestSigningKey::Bytes TestSigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  std::size_t n = sig.size();
  // No digest is named because Ed25519 does its own hashing; it also takes the message in one
  // call.
  EXPECT_EQ(
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_.get())), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string TestSigningKey::hex(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string TestSigningKey::base64(const Bytes& bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes: 32
  // bytes need 4 * 11 + 1 = 45, and the resize leaves 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace halvane_test
