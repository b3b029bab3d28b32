#pragma once
// What all of push uses: random bytes for nonces and pass
// phrases, hexadecimal and time texts, this machine's name as push announces
// it, and the base address of a peer as typed by a user.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/os/random_bytes.hpp"

namespace halvane::push {

inline constexpr std::string_view kLogTarget = "halvane::push";

// What push reaches outside the process; tests put in their own.
struct PushEffects {
  const quarn_core::Clock* clock = &quarn_core::system_clock();
  os::RandomBytes random = &os::os_random_bytes;
  // The disk syncs of a save; none: the system's.
  const quarn_core::fs::SyncCalls* sync = nullptr;
};

using Nonce = std::array<unsigned char, 16>;

// 16 bytes of the secure random source. When it fails the error is
// "系统安全随机数不可用：<cause>"; no stand-in is ever made, since a nonce or a
// pass phrase drawn from clocks could be guessed.
[[nodiscard]] quarn_core::Result<Nonce> new_nonce(const os::RandomBytes& random = &os::os_random_bytes);

[[nodiscard]] std::string hex_lower(std::string_view bytes);
[[nodiscard]] std::string hex_lower(const Nonce& bytes);

// Local time "%Y-%m-%d %H:%M:%S".
[[nodiscard]] std::string now_text(const quarn_core::Clock& clock = quarn_core::system_clock());

inline constexpr std::string_view kUnnamedMachine = "未命名机器";
inline constexpr std::size_t kHostNameChars = 60;

// The name from its sources: `computer_name` (the COMPUTERNAME variable) when
// set and not blank, kept untrimmed; else the machine name trimmed; else
// "未命名机器"; cut to 60 characters.
[[nodiscard]] std::string host_name_of(std::optional<std::string_view> computer_name,
                                       std::string_view machine_name);

// host_name_of the environment and gethostname(2), worked out once per process.
[[nodiscard]] const std::string& host_name();

inline constexpr std::uint16_t kDefaultHttpPort = 8620;
inline constexpr std::uint16_t kDefaultHttpsPort = 443;

inline constexpr std::string_view kPeerUrlEmpty = "请填对方的地址，比如 192.168.1.18";
inline constexpr std::string_view kPeerUrlScheme = "地址只能是 http 或 https";
inline constexpr std::string_view kPeerUrlExtra = "地址只要「主机:端口」，不要带路径或账号";

// "scheme://host:port" from what a user typed ("192.168.1.18", an address
// copied from an MCP setting ending in "/mcp", …); the host keeps its case and
// the port its text. Refusals are invalid_input with one of the three texts.
[[nodiscard]] quarn_core::Result<std::string> normalize_peer_url(std::string_view text);

}  // namespace halvane::push
