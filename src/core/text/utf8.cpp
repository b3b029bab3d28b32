/*
 * Checks, repairs, measures and writes UTF-8 in byte strings. The readers classify a lead byte
 * through lead_info and test the rest of its sequence with matched_prefix, so searching,
 * replacing, counting and cutting agree on what is valid. No state is kept, and the reading loops
 * advance by at least one byte per round, so they end on malformed input too.
 */
#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn_core::text {

namespace {

inline std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Allowed range of the second byte for a lead byte; the later bytes are 80..BF.
struct LeadInfo {
  std::uint8_t length;  // 0: not a lead byte
  std::uint8_t lo, hi;
};

inline LeadInfo lead_info(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  // 80..BF are continuation bytes, and C0 and C1 could only start overlong two-byte forms, so none
  // of them can lead.
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Bytes of the valid prefix of a sequence at s[i]; equals the lead's length
// when the whole sequence is valid.
inline std::size_t matched_prefix(std::string_view s, std::size_t i, const LeadInfo& li) {
  // The lead byte is already accepted, so the count starts at 1 and a caller that skips k bytes
  // moves forward.
  std::size_t k = 1;
  for (; k < li.length && i + k < s.size(); ++k) {
    const std::uint8_t b = byte_at(s, i + k);
    const std::uint8_t lo = k == 1 ? li.lo : 0x80;
    const std::uint8_t hi = k == 1 ? li.hi : 0xBF;
    if (b < lo || b > hi) break;
  }
  return k;
}

inline bool ascii_word(const char* p) {
  std::uint64_t w;
  // memcpy reads eight bytes at any alignment; the mask tests the top bit of each, so byte order
  // does not matter.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  // Reads s[i] unchecked: i must be below s.size().
  const LeadInfo li = lead_info(byte_at(s, i));
  if (li.length <= 1) return li.length;
  return matched_prefix(s, i, li) == li.length ? li.length : 0;
}

std::size_t find_invalid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n && ascii_word(s.data() + i)) {
      i += 8;
      continue;
    }
    if (byte_at(s, i) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const LeadInfo li = lead_info(byte_at(s, i));
    if (li.length == 1) {
      out += s[i++];
      continue;
    }
    if (li.length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::size_t k = matched_prefix(s, i, li);
    if (k == li.length)
      out.append(s.substr(i, k));
    else
      out += "\xEF\xBF\xBD";  // one replacement for the maximal invalid subpart
    // Skips only the bytes that fitted; the one that broke the sequence is read again as a
    // possible lead. E2 82 41 becomes U+FFFD and "A".
    i += k;
  }
  return out;
}

std::size_t count_chars(std::string_view s) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s, i);
    // A broken sequence advances by one byte, not by its matched prefix: a lone E2 82 counts as 2
    // here, while to_utf8_lossy writes one U+FFFD for it.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

std::string_view cut_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    const std::size_t len = utf8_sequence_length(s, i);
    // Must step exactly as count_chars does, so that cutting at the counted length returns the
    // whole text.
    i += len == 0 ? 1 : len;
    --n;
  }
  return s.substr(0, i);
}

void append_utf8(std::string& out, char32_t c) {
  // The range is not checked, so the caller must pass a scalar value. U+20AC takes the three-byte
  // branch and gives E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace quarn_core::text
