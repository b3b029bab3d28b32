#pragma once
// SHA-256 through OpenSSL, whole or in chunks. Hashing a large input blocks,
// so it counts as a blocking primitive: on an event loop it aborts the
// sanitizer build (run it through run_blocking).

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quarn_core::hash {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

// Digests the chunks given to update, in order.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; the object is spent afterwards.
  [[nodiscard]] Sha256Digest finish();
  [[nodiscard]] std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits.
[[nodiscard]] std::string lower_hex(std::string_view bytes);

}  // namespace quarn_core::hash
