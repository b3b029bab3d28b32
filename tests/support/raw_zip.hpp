#pragma once
// Zip archives laid out byte by byte, for packages no well-behaved writer
// makes: chosen names (NUL, "\", ".."), external attributes, flags, methods,
// declared sizes and CRCs. Entries are written as given; nothing is checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane_test {

inline constexpr std::uint32_t kUnixFile0644 = 0100644U << 16;
inline constexpr std::uint32_t kUnixSymlink = 0120777U << 16;
inline constexpr std::uint8_t kMadeOnUnix = 3;
inline constexpr std::uint8_t kMadeOnDos = 0;

struct RawZipEntry {
  std::string name;
  std::string data;  // the bytes as stored (already compressed when `method` says so)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint8_t made_on = kMadeOnUnix;
  std::uint32_t external = kUnixFile0644;
  std::optional<std::uint32_t> crc{};            // CRC-32 of `data` when unset
  std::optional<std::uint64_t> declared_size{};  // `data.size()` when unset
};

[[nodiscard]] std::uint32_t crc32_of(std::string_view bytes, std::uint32_t crc = 0);

// Local headers and data in order, the central directory, the end record.
[[nodiscard]] std::string raw_zip(const std::vector<RawZipEntry>& entries);

}  // namespace halvane_test
