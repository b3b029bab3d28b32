/*
 * Cuts tag names, descriptions and codes into comparable pieces: normalised ids, tokens, device
 * numbers and quantity rows. The digit functions share one scanner that passes each run to a
 * callback, and parse_u32 decides which runs count as numbers. Quantities are looked up in the
 * vocabulary tables, where row order settles ties.
 */
#include "design/autobind/text_ops.hpp"

#include <charconv>

#include "core/text/unicode_case.hpp"
#include "core/text/white_space.hpp"
#include "design/autobind/vocabulary.hpp"

namespace quarn_design::autobind {

namespace {

// Explicit ASCII ranges reject the bytes of multi-byte UTF-8 characters whether char is signed or
// not, and do not depend on the locale.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls fn(run) for each maximal run of ASCII digits.
template <class Fn>
void for_each_digit_run(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    fn(text.substr(start, i - start));
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view run) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), n);
  // Overflow is reported through ec: 4294967295 parses, 4294967296 gives none. Leading zeros are
  // accepted, so "007" is 7.
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> first_run_number(std::string_view text) {
  std::optional<std::uint32_t> out;
  bool seen = false;
  for_each_digit_run(text, [&](std::string_view run) {
    // The scanner cannot be stopped, so later runs are ignored here. An oversized first run
    // therefore gives none, not the next run's number.
    if (seen) return;
    seen = true;
    out = parse_u32(run);
  });
  return out;
}

}  // namespace

std::string normalize_ascii(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_letter(c) || is_digit(c)) out += lower(c);
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : text) {
    if (is_letter(c) || is_digit(c)) {
      cur += lower(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next token.
      cur.clear();
    }
  }
  // Text that ends in a letter or digit has no separator to flush its last token.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::uint32_t> digit_runs(std::string_view text) {
  std::vector<std::uint32_t> out;
  for_each_digit_run(text, [&](std::string_view run) {
    if (auto n = parse_u32(run)) out.push_back(*n);
  });
  return out;
}

std::optional<std::uint32_t> device_numbers_of(std::optional<std::string_view> code,
                                               std::string_view name, std::string_view id) {
  if (code) {
    // A code without a usable first run falls through to the name, then to the id.
    if (auto n = first_run_number(*code)) return n;
  }
  if (auto n = first_run_number(name)) return n;
  return first_run_number(id);
}

bool device_number_matches(std::string_view text, std::uint32_t n) {
  char plain[16];
  // The largest 32-bit value has 10 digits, so the buffer always suffices. to_chars writes no
  // terminator, hence the length taken from end.
  const auto end = std::to_chars(plain, plain + sizeof plain, n).ptr;
  const std::string_view exact(plain, static_cast<std::size_t>(end - plain));
  // One digit is also written with a leading zero; longer numbers need no padding.
  const char padded[2] = {'0', plain[0]};
  const std::string_view two(padded, exact.size() == 1 ? 2 : 0);
  bool found = false;
  for_each_digit_run(text, [&](std::string_view run) {
    if (run == exact || (!two.empty() && run == two)) found = true;
  });
  return found;
}

std::optional<std::size_t> quantity_keywords_lowered(std::string_view lowered_text,
                                                     std::string_view unit) {
  // All words are tried before any unit, so 压力 with unit "Hz" is a pressure.
  for (std::size_t row = 0; row < kQuantityTable.size(); ++row) {
    for (const std::string_view w : kQuantityTable[row].words) {
      if (lowered_text.find(w) != std::string_view::npos) return row;
    }
  }
  const std::string u = quarn_core::text::unicode_lower(quarn_core::text::trim(unit));
  if (u.empty()) return std::nullopt;
  for (std::size_t row = 0; row < kQuantityTable.size(); ++row) {
    for (const std::string_view c : kQuantityTable[row].units) {
      // Units shared by several rows go to the earliest: "%" gives the 液位 row.
      if (c == u) return row;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> quantity_keywords(std::string_view text, std::string_view unit) {
  return quantity_keywords_lowered(quarn_core::text::unicode_lower(text), unit);
}

}  // namespace quarn_design::autobind
