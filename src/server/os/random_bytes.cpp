#include "server/os/random_bytes.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

namespace halvane::os {

quarn_core::Status os_random_bytes(std::span<unsigned char> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return quarn_core::fail("请求的随机字节过多");
  const bool drawn = RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  std::array<char, 256> text{};
  if (!drawn) ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  // Callers run on pool and loop threads that outlive OpenSSL's clean-up at
  // exit; their per-thread state would be lost there, so free it now.
  OPENSSL_thread_stop();
  if (drawn) return {};
  return quarn_core::fail(text.data());
}

}  // namespace halvane::os
