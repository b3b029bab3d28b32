/*
 * Turns values into the texts of a plan card, with a visible placeholder where a value would read
 * as blank.
 */
#include "server/plans/change_lines.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "core/json/emitter.hpp"

namespace halvane::plans::preview {

std::string change_line(std::string_view label, std::string_view from, std::string_view to) {
  return fmt::format("{}：{} → {}", label, from, to);
}

std::string shown_value(const quarn_core::json::Value& v) {
  // Strings are handled before the JSON fallback, which would put quotes around them.
  if (const std::string* s = v.if_string()) return s->empty() ? std::string("（空）") : *s;
  if (v.is_null()) return "（无）";
  return quarn_core::json::to_compact(v);
}

std::string shown_set(std::vector<std::string> words) {
  std::ranges::sort(words);
  return words.empty() ? std::string("（无）") : fmt::format("{}", fmt::join(words, "、"));
}

std::vector<std::string> capped(std::vector<std::string> lines) {
  if (lines.size() > kCardLines) {
    // Counted before the resize drops the lines. With 15 lines and a limit of 12, 11 stay and the
    // last line reports 4 more; exactly 12 pass unchanged.
    const std::size_t more = lines.size() - (kCardLines - 1);
    lines.resize(kCardLines - 1);
    lines.push_back(fmt::format("另有 {} 项改动", more));
  }
  return lines;
}

}  // namespace halvane::plans::preview
