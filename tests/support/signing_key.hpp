#pragma once
// An Ed25519 key pair made fresh for one test: the signer of a plugin index or
// a release manifest, whose public half the code under test is given.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvane_test {

class TestSigningKey {
 public:
  using Bytes = std::vector<std::uint8_t>;

  TestSigningKey();

  [[nodiscard]] const Bytes& public_key() const { return public_key_; }
  // The 32-byte private seed, for the tests that rebuild the key from it.
  [[nodiscard]] const Bytes& seed() const { return seed_; }
  [[nodiscard]] std::string public_hex() const { return hex(public_key_); }

  // The 64 signature bytes over `message` exactly.
  [[nodiscard]] Bytes sign(std::string_view message) const;

  [[nodiscard]] static std::string hex(const Bytes& bytes);
  [[nodiscard]] static std::string base64(const Bytes& bytes);

 private:
  std::shared_ptr<void> pkey_;  // EVP_PKEY, kept out of this header
  Bytes public_key_;
  Bytes seed_;
};

}  // namespace halvane_test
