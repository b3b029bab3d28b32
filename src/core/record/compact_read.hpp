#pragma once
// A quick reader for the text to_compact writes: keys in table order, absent
// optionals left out, no white space and no escapes. It takes nothing else: at
// the first byte that differs (white space, an escape, another key order, an
// undeclared key, a record in array form) it gives up, and from_compact_text
// reads the whole text again with from_text, which takes every form and names
// every fault. What it takes, it reads as from_text does, UTF-8 checks
// included; it exists for stores that read back many small columns they wrote.
//
// Texts, booleans, optionals, lists and records of those only; any other
// member type fails to compile.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record/decode_error.hpp"
#include "core/record/fields.hpp"
#include "core/record/read.hpp"
#include "core/record/types.hpp"
#include "core/text/utf8.hpp"

namespace quarn_core::record {

namespace compact_detail {

// The first byte at or after p that is '"', '\\', a control or part of a
// multi-byte character; end when none. Eight bytes at a time.
inline const char* find_special(const char* p, const char* end) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // Exact for the lowest flagged byte, which is all that is looked at.
    const std::uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (w - kOnes * 0x20) | w) & kHigh;
    if (hit != 0) return p + std::countr_zero(hit) / 8;
    p += 8;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
  }
  return end;
}

// Length of the well-formed sequence whose lead (>= 0x80) is at p, 0 when it
// is none. Most text here is CJK: three bytes, tested first.
inline std::size_t sequence_length(const char* p, const char* end) noexcept {
  const auto lead = static_cast<unsigned char>(p[0]);
  if (end - p >= 3 && (lead & 0xF0) == 0xE0 && lead != 0xE0 && lead != 0xED &&
      (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80 &&
      (static_cast<unsigned char>(p[2]) & 0xC0) == 0x80)
    return 3;
  return text::utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept
      : p_(text.data()), end_(text.data() + text.size()) {}

  [[nodiscard]] bool at_end() const noexcept { return p_ == end_; }
  [[nodiscard]] bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }

  bool take(char c) noexcept {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool take(std::string_view lit) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < lit.size() ||
        std::memcmp(p_, lit.data(), lit.size()) != 0)
      return false;
    p_ += lit.size();
    return true;
  }
  // `"key":`, with the comma first unless it is the record's first key.
  // Inlined into each field's read, where the key is the table's constant
  // and the comparison folds to a few word compares.
  [[gnu::always_inline]] bool take_key(std::string_view key, bool first) noexcept {
    const std::size_t need = key.size() + 3 + (first ? 0 : 1);
    if (static_cast<std::size_t>(end_ - p_) < need) return false;
    const char* q = p_;
    if (!first && *q++ != ',') return false;
    if (*q++ != '"') return false;
    for (const char k : key)
      if (*q++ != k) return false;
    if (q[0] != '"' || q[1] != ':') return false;
    p_ = q + 2;
    return true;
  }

  // A string without escapes or controls whose bytes are UTF-8, as the
  // reader checks every string.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* const start = p_;
    for (;;) {
      p_ = find_special(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x80) return false;  // an escape or a control
      // Text in other scripts runs multi-byte character after character.
      do {
        const std::size_t len = sequence_length(p_, end_);
        if (len == 0) return false;
        p_ += len;
      } while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80);
    }
    out.assign(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

template <class T>
bool read(Cursor& c, T& out);

template <Record R>
bool read_record(Cursor& c, R& out) {
  static constexpr auto& tab = table_of<R>;
  static_assert(!tab.flattens(), "a record with a flattened member is written, never read");
  if (!c.take('{')) return false;
  bool ok = true;
  bool first = true;
  for_each_field(tab, [&](const auto& f) {
    if (!ok) return;
    if (c.take_key(f.key, first)) {
      first = false;
      ok = read(c, out.*f.member);
      return;
    }
    // Absent: what from_text gives for a key it did not meet.
    if (f.has_default())
      f.fill_default(out);
    else if (f.kind == Kind::optional)
      out.*f.member = {};
    else
      ok = false;
  });
  // Any key left is one this reader does not place.
  return ok && c.take('}');
}

template <class T>
bool read(Cursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return c.string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.take(std::string_view("true"))) {
      out = true;
      return true;
    }
    out = false;
    return c.take(std::string_view("false"));
  } else if constexpr (is_optional_v<T>) {
    if (c.take(std::string_view("null"))) {
      out.reset();
      return true;
    }
    out.emplace();
    return read(c, *out);
  } else if constexpr (is_list<T>::value) {
    out.clear();
    if (!c.take('[')) return false;
    if (c.take(']')) return true;
    // Room for four from the second element on, as the full reader gives.
    for (std::size_t i = 0;; ++i) {
      if (i == 1) out.reserve(4);
      if (!read(c, out.emplace_back())) return false;
      if (!c.take(',')) break;
    }
    return c.take(']');
  } else if constexpr (Record<T>) {
    return read_record(c, out);
  } else {
    static_assert(sizeof(T) == 0, "the quick reader takes no such member");
  }
}

}  // namespace compact_detail

// The value of a text that is one T in the form to_compact writes, or nothing
// when the text differs from that form in any way.
template <class T>
[[nodiscard]] std::optional<T> from_written_compact(std::string_view text) {
  compact_detail::Cursor c(text);
  std::optional<T> out(std::in_place);
  if (!compact_detail::read(c, *out) || !c.at_end()) return std::nullopt;
  return out;
}

// Text most likely written by to_compact: read quickly when it is in that
// form, otherwise by from_text, with its errors.
template <class T>
[[nodiscard]] DecodeResult<T> from_compact_text(std::string_view text) {
  if (std::optional<T> quick = from_written_compact<T>(text)) return std::move(*quick);
  return from_text<T>(text);
}

}  // namespace quarn_core::record
