/*
 * Lays out an archive in one pass over the entries, growing two strings side by side: local
 * headers with their data, and the directory records that point back at them, appended at the end.
 * Numbers go through little-endian writers that keep just the low 16 or 32 bits, so a larger value
 * wraps without an error.
 */
#include "support/raw_zip.hpp"

#include <array>

namespace halvane_test {

namespace {

// Entry i is byte i after eight steps of the reflected CRC-32 polynomial: 128 shifts down to 1 in
// seven steps, and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrcTable = crc_table();

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, std::uint64_t v) {
  put16(out, static_cast<std::uint32_t>(v & 0xffff));
  put16(out, static_cast<std::uint32_t>((v >> 16) & 0xffff));
}

constexpr std::uint32_t kVersion = 20;
constexpr std::uint32_t kDosTime = 0;
constexpr std::uint32_t kDosDate = (46U << 9) | (1U << 5) | 1U;  // 2026-01-01

}  // namespace

// The inversion at both ends lets calls be chained: passing the CRC of a first piece as `crc`
// yields the CRC of both pieces joined.
std::uint32_t crc32_of(std::string_view bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const char ch : bytes)
    crc = kCrcTable[(crc ^ static_cast<std::uint8_t>(ch)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawZipEntry& e : entries) {
    const std::uint64_t offset = out.size();
    const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const std::uint64_t size = e.declared_size.value_or(e.data.size());
    out += "PK\x03\x04";
    put16(out, kVersion);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, e.data.size());
    // A declared size changes just this uncompressed field; the compressed size above stays the
    // stored length, so a reader can still step to the next header.
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;

    central += "PK\x01\x02";
    // The high byte names the host system, which decides how `external` is read: with 3, the Unix
    // mode sits in its upper 16 bits.
    put16(central, (static_cast<std::uint32_t>(e.made_on) << 8) | kVersion);
    put16(central, kVersion);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, e.data.size());
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external);
    put32(central, offset);
    central += e.name;
  }
  const std::uint64_t central_at = out.size();
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, central.size());
  put32(out, central_at);
  put16(out, 0);
  return out;
}

}  // namespace halvane_test
