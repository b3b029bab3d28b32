/*
 * Pins request and reply signatures to values computed outside the code under test, so a change in
 * what is signed shows up as a mismatch with a constant. The first test checks the bare HMAC, the
 * second the text built on top of it: parts joined by newlines, with a digest of the body as the
 * last one. The cases share no state and can run in any order.
 */
#include "server/push/signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace push = halvane::push;

TEST(PushSigning, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  // 131 bytes is longer than SHA-256's 64-byte block, so HMAC has to hash this key before using
  // it; the shorter keys do not reach that step.
  const std::string long_key(131, '\xaa');
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    // substr stops at the end of a shorter text, so "Hi There" is traced with its 8 characters.
    SCOPED_TRACE(c.data.substr(0, 20));
    EXPECT_EQ(push::hmac_sha256_hex(c.key, c.data), c.mac);
  }
}

// The expected values come from OpenSSL's command line over the same texts:
//   printf 'POST\n/api/push/in/precheck?from=%%E5%%8C%%97&keep=1\n1767225600\n<nonce>\n<sha256 of nothing>'
//     | openssl dgst -sha256 -hmac B4NW8TCF2GHZ6YEA
TEST(PushSigning, SignedTextOfARequestAndOfAReply) {
  // The escapes are signed as they stand: decoding %E5%8C%97 before signing would give another
  // signature.
  const std::string target = "/api/push/in/precheck?from=%E5%8C%97&keep=1";
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string want = "6c14686bb1a5d09f08e707e0e00227143ae0ab8c40bdfb66be2663e5d663ea24";
  // The method is upper-cased and the pass phrase normalised inside.
  EXPECT_EQ(push::sign_request("b4nw-8tcf-2ghz-6yea", "post", target, "1767225600", nonce, ""), want);
  EXPECT_EQ(push::sign_request("B4NW8TCF2GHZ6YEA", "POST", target, "1767225600", nonce, ""), want);
  EXPECT_EQ(push::sign_request_digest(
                "B4NW8TCF2GHZ6YEA", "POST", target, "1767225600", nonce,
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            want);
  // Every part is signed.
  EXPECT_NE(push::sign_request("B4NW8TCF2GHZ6YEA", "POST", target + "0", "1767225600", nonce, ""), want);
  // Only the body differs here, which changes the digest on the last signed line.
  EXPECT_NE(push::sign_request("B4NW8TCF2GHZ6YEA", "POST", target, "1767225600", nonce, "x"), want);

  // printf 'REPLY\n<nonce>\n200\n<sha256 of {"ok":true}>' | openssl dgst -sha256 -hmac …
  EXPECT_EQ(push::sign_reply("b4nw-8tcf-2ghz-6yea", nonce, 200, R"({"ok":true})"),
            "a6131077ca2630d10000286491a4f65d2ad1e236ef9db0e021b3c01eaa3150be");
}

}  // namespace
