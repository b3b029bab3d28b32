/*
 * Checks SHA-256 against known digests, both in one call and fed in pieces, and the hex form of
 * raw bytes.
 */
#include "core/hash/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quarn_core::hash::Sha256;
using quarn_core::hash::sha256_hex;

TEST(Sha256, KnownDigestsWholeAndInChunks) {
  struct Case {
    std::string input, digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 10));
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    // Chunks of uneven sizes, an empty one among them, give the same digest.
    Sha256 h;
    std::size_t at = 0;
    // Chunk sizes run 0, 1, 3, 7 and so on; substr clips the last one, so `at` may end past the
    // size. "abc" goes in as "", "a", "bc".
    for (std::size_t n = 0; at < c.input.size(); n = n * 2 + 1) {
      h.update(std::string_view(c.input).substr(at, n));
      at += n;
    }
    h.update({});
    EXPECT_EQ(h.finish_hex(), c.digest);
  }
  // The length is given because the first byte is zero and would otherwise end the string.
  EXPECT_EQ(quarn_core::hash::lower_hex(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
}

}  // namespace
