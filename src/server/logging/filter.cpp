/*
 * Reads log filter text and answers whether an event passes. choose_filter splits the text on
 * commas, parse_directive turns each piece into a target prefix and a level, and the resulting
 * Filter picks one directive per target. The environment value is taken whole or not at all, while
 * the log_level setting loses just the pieces that do not read.
 */
#include "server/logging/filter.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"

namespace halvane::logging {

namespace {

using quarn_core::text::trim_white_space;

// Takes the length from the lead byte, then gathers six bits per continuation byte: E2 82 AC gives
// 2, then 0x82, then 0x20AC.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t n;
    char32_t c;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2;
      c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3;
      c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4;
      c = b0 & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Splits on "," and hands each non-blank piece, trimmed, to `each`.
template <class F>
void for_each_piece(std::string_view text, F&& each) {
  std::size_t start = 0;
  // With <=, empty text or text ending in a comma yields one last empty piece, which is skipped;
  // start then passes the end and the loop stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) each(piece);
    start = comma + 1;
  }
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  if (directives_.empty()) return spdlog::level::err;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Prefixes are compared as plain text, with no stop at "::", so a directive for "net" also
    // matches "network".
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

bool Filter::allows(std::string_view target, spdlog::level::level_enum level) const {
  // spdlog orders levels from trace up to off, so a target set to off lets nothing through.
  return level != spdlog::level::off && level >= level_for(target);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  struct Name {
    std::string_view text;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"info", spdlog::level::info},   {"debug", spdlog::level::debug},
      {"trace", spdlog::level::trace}, {"off", spdlog::level::off},
  };
  for (const auto& n : kNames)
    if (quarn_core::text::ascii_iequals(word, n.text)) return n.level;
  return std::nullopt;
}

std::optional<Directive> parse_directive(std::string_view text) {
  text = trim_white_space(text);
  // The first "=" splits, so "a=b=debug" is refused because "b=debug" is no level.
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    const auto level = parse_level(text);
    if (!level) return std::nullopt;
    return Directive{"", *level};
  }
  const std::string_view target = trim_white_space(text.substr(0, eq));
  const auto level = parse_level(trim_white_space(text.substr(eq + 1)));
  if (target.empty() || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

std::optional<std::string> read_filter_variable(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

FilterChoice choose_filter(const std::optional<std::string>& variable, std::string_view log_level) {
  if (variable) {
    std::vector<Directive> directives;
    bool all_read = true;
    for_each_piece(*variable, [&](std::string_view piece) {
      if (auto d = parse_directive(piece))
        directives.push_back(std::move(*d));
      else
        all_read = false;
    });
    // One unreadable piece discards the whole variable. A value of commas alone has no pieces, so
    // it is accepted as a filter without directives, which passes errors only.
    if (all_read) return {Filter(std::move(directives)), {}};
  }

  std::string_view level_text = trim_white_space(log_level);
  // Only blank text becomes "info"; when no piece can be read, the filter has no directives and
  // passes errors only.
  if (level_text.empty()) level_text = "info";
  FilterChoice choice;
  std::vector<Directive> directives;
  for_each_piece(level_text, [&](std::string_view piece) {
    if (auto d = parse_directive(piece))
      directives.push_back(std::move(*d));
    else
      choice.skipped.emplace_back(piece);
  });
  choice.filter = Filter(std::move(directives));
  return choice;
}

std::string skipped_directive_note(std::string_view directive) {
  return fmt::format("无法识别的日志过滤指令，已跳过：{}\n", directive);
}

}  // namespace halvane::logging
