#pragma once
// A release server on loopback for the update tests: the scripted fake
// serving a manifest and its detached signature, made with a key pair of the
// test's own.

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/update/release_client.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/run_awaitable.hpp"

namespace halvane_test {

class ReleaseKey {
 public:
  ReleaseKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &raw), 1);
    EVP_PKEY_CTX_free(ctx);
    pkey_.reset(raw);
    std::vector<std::uint8_t> pub(32);
    std::size_t n = pub.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(raw, pub.data(), &n), 1);
    for (const auto b : pub) public_hex_ += fmt::format("{:02x}", b);
  }

  [[nodiscard]] const std::string& public_hex() const { return public_hex_; }

  // The 64 signature bytes over `message` exactly.
  [[nodiscard]] std::vector<std::uint8_t> sign_raw(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::uint8_t> sig(64);
    std::size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // The release signature of `manifest` as 128 hex digits and a line feed.
  [[nodiscard]] std::string sign_hex(const std::string& manifest) const {
    return hex(sign_raw(std::string(halvane::update::kReleaseSignaturePrefix) + manifest)) + "\n";
  }
  [[nodiscard]] std::string sign_base64(const std::string& manifest) const {
    return base64(sign_raw(std::string(halvane::update::kReleaseSignaturePrefix) + manifest));
  }

  static std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
  }
  static std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey_;
  std::string public_hex_;
};

// A manifest naming `version` with one good package per key.
inline std::string manifest_json(const std::string& version,
                                 const std::vector<std::string>& platforms = {"linux-x86_64"}) {
  std::string out = fmt::format(R"({{"schema":1,"version":"{}","notes":"n","platforms":{{)", version);
  for (std::size_t i = 0; i < platforms.size(); ++i)
    out += fmt::format(R"({}"{}":{{"url":"https://x.invalid/p.tar.gz","sha256":"{}","size":1}})",
                       i ? "," : "", platforms[i], std::string(64, 'a'));
  return out + "}}";
}

// The fake release server at `/latest.json` with its `.sig`.
struct ReleaseServer {
  FakeUltoGateway gateway;
  ReleaseKey key;

  [[nodiscard]] std::string manifest_url() const { return gateway.base_url() + "/latest.json"; }

  // Serves `manifest` signed with the test key.
  void publish(const std::string& manifest) {
    gateway.set_default("/latest.json", ScriptedReply::json(manifest));
    gateway.set_default("/latest.json.sig", ScriptedReply::json(key.sign_hex(manifest)));
  }

  // The environment of a fetch from this server; `extra` added to it.
  [[nodiscard]] halvane::update::ReleaseSetup setup(
      std::map<std::string, std::string> extra = {}) const {
    extra.emplace("QUARN_UPDATE_URL", manifest_url());
    halvane::update::ReleaseSetup s;
    s.environment = quarn_platform::Environment::of(std::move(extra));
    return s;
  }

  [[nodiscard]] quarn_core::Result<halvane::update::ReleaseManifest> fetch(
      std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> keys{key.public_hex()};
    return run_awaitable(
        halvane::update::fetch_release_manifest(std::move(keys), setup(std::move(extra))));
  }
};

}  // namespace halvane_test
