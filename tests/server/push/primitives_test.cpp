/*
 * Checks the small push helpers: peer addresses, the machine's name, hex and time texts, and
 * nonces. Addresses and host names are tested from tables whose rows hold the input and the
 * expected text, so a new case is a new row. The other tests call the helpers directly with fixed
 * bytes, a clock set to one instant and a random source that fails on purpose.
 */
#include "server/push/primitives.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/manual_clock.hpp"

namespace {

namespace push = halvane::push;

struct PeerUrlCase {
  std::string input;
  std::string want;  // the address, or the refusal's text
  bool ok;
};

TEST(PushPrimitives, NormalizePeerUrl) {
  // A missing port becomes 8620, or 443 when https was given. The scheme is lowered but the host
  // keeps its case. A closing "/" or "/mcp" is dropped, while another path, a user name, a query
  // or a fragment is refused.
  const std::vector<PeerUrlCase> cases = {
      {"192.168.1.18/", "http://192.168.1.18:8620", true},
      {"  192.168.1.18  ", "http://192.168.1.18:8620", true},
      {"HTTPS://10.0.0.7", "https://10.0.0.7:443", true},
      {"10.0.0.5:9000/", "http://10.0.0.5:9000", true},
      {"https://[fe80::1]", "https://[fe80::1]:443", true},
      {"[fe80::1]:9000", "http://[fe80::1]:9000", true},
      {"[fe80::1]", "http://[fe80::1]:8620", true},
      {"x/mcp", "http://x:8620", true},
      {"http://Box.Local:8620/mcp/", "http://Box.Local:8620", true},
      {"ftp://10.0.0.5", std::string(push::kPeerUrlScheme), false},
      {"://10.0.0.5", std::string(push::kPeerUrlScheme), false},
      {"http://10.0.0.5/api", std::string(push::kPeerUrlExtra), false},
      {"http://admin@10.0.0.5", std::string(push::kPeerUrlExtra), false},
      {"10.0.0.5?x=1", std::string(push::kPeerUrlExtra), false},
      {"10.0.0.5#top", std::string(push::kPeerUrlExtra), false},
      {"/", std::string(push::kPeerUrlEmpty), false},
      {"/mcp", std::string(push::kPeerUrlEmpty), false},
      {"   ", std::string(push::kPeerUrlEmpty), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = push::normalize_peer_url(c.input);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(got.error().kind(), quarn_core::ErrorKind::invalid_input);
    }
  }
}

TEST(PushPrimitives, HostNameFromItsSources) {
  const std::string seventy(70, 'm');
  // 61 characters in 65 bytes. The limit is 60 characters, so the first CJK character stays whole
  // and the second is cut.
  const std::string sixty_cjk = std::string(59, 'a') + "机器";
  struct Case {
    std::optional<std::string> computer;
    std::string machine;
    std::string want;
  };
  // The computer name wins unless it is blank, and keeps its spaces; the machine name is the
  // fallback and is trimmed.
  const std::vector<Case> cases = {
      {std::nullopt, " box-7\n", "box-7"},
      {std::string(" \t"), "box-7", "box-7"},
      {std::string(" Line-3 "), "box-7", " Line-3 "},
      {std::nullopt, "", std::string(push::kUnnamedMachine)},
      {std::nullopt, seventy, std::string(60, 'm')},
      {seventy, "box-7", std::string(60, 'm')},
      // Characters, not bytes.
      {std::nullopt, sixty_cjk, std::string(59, 'a') + "机"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::optional<std::string_view> computer;
    if (c.computer) computer = *c.computer;
    EXPECT_EQ(push::host_name_of(computer, c.machine), c.want);
  }
  EXPECT_FALSE(push::host_name().empty());
  // Equal addresses: the name is held in one place and returned by reference.
  EXPECT_EQ(&push::host_name(), &push::host_name());
}

TEST(PushPrimitives, HexAndTimeTexts) {
  // The length is passed because the text starts with a zero byte, which would otherwise end it at
  // once.
  EXPECT_EQ(push::hex_lower(std::string_view("\x00\xab", 2)), "00ab");
  EXPECT_EQ(push::hex_lower(std::string_view()), "");
  push::Nonce n{};
  n[0] = 0xff;
  n[15] = 0x10;
  EXPECT_EQ(push::hex_lower(n), "ff000000000000000000000000000010");

  // 2026-01-01T00:00:00Z at +08:00.
  const halvane_test::ManualClock clock(1'767'225'600'000, 8 * 3600);
  EXPECT_EQ(push::now_text(clock), "2026-01-01 08:00:00");
}

TEST(PushPrimitives, NonceIsDrawnOrFails) {
  const auto a = push::new_nonce();
  const auto b = push::new_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  const halvane::os::RandomBytes broken = [](std::span<unsigned char> out) -> quarn_core::Status {
    for (auto& c : out) c = 0x5a;  // whatever a failing source leaves must not be used
    return quarn_core::fail("entropy pool gone");
  };
  // The source filled the buffer and still reported failure, so the status has to decide, not the
  // bytes.
  const auto failed = push::new_nonce(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "系统安全随机数不可用：entropy pool gone");
}

}  // namespace
