#pragma once
// A release server on loopback for the update tests: the scripted fake
// serving a manifest and its detached signature, made with a key pair of the
// test's own.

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
#include "support/signing_key.hpp"

namespace halvane_test {

// The release signer: a fresh key, signing with the release prefix.
class ReleaseKey {
 public:
  [[nodiscard]] std::string public_hex() const { return key_.public_hex(); }
  [[nodiscard]] std::vector<std::uint8_t> sign_raw(const std::string& message) const {
    return key_.sign(message);
  }
  // The release signature of `manifest` as 128 hex digits and a line feed.
  [[nodiscard]] std::string sign_hex(const std::string& manifest) const {
    return hex(sign_raw(std::string(halvane::update::kReleaseSignaturePrefix) + manifest)) + "\n";
  }
  [[nodiscard]] std::string sign_base64(const std::string& manifest) const {
    return base64(sign_raw(std::string(halvane::update::kReleaseSignaturePrefix) + manifest));
  }
  static std::string hex(const std::vector<std::uint8_t>& bytes) {
    return TestSigningKey::hex(bytes);
  }
  static std::string base64(const std::vector<std::uint8_t>& bytes) {
    return TestSigningKey::base64(bytes);
  }

 private:
  TestSigningKey key_;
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
