/*
 * Decides whether a drawing fragment may be saved, using substring searches instead of parsing the
 * markup. validate works on three forms of the same text: the trimmed original for names whose
 * case matters, a lower-cased copy for tags and the viewBox, and a lower-cased copy without white
 * space for CSS and addresses. The checks run in order and the first failure ends them, so the
 * later copies are made only for drawings that got that far. Nothing is kept between calls.
 */
#include "agent/widget/drawing_checks.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/text/unicode_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::widget {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Lets one search cover every spacing: "position : fixed" is found as "position:fixed", and "src =
// 'http" as "src='http".
std::string without_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (!is_ascii_space(c)) out.push_back(c);
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// An address of the open web right after `key`: bare, double- or single-quoted.
bool links_out(std::string_view compact, std::string_view key, bool bare) {
  for (std::size_t at = compact.find(key); at != std::string_view::npos;
       at = compact.find(key, at + 1)) {
    std::string_view rest = compact.substr(at + key.size());
    if (bare && rest.starts_with("http")) return true;
    // The quote just matched guarantees at least one character, so substr(1) stays in range.
    if ((rest.starts_with('"') || rest.starts_with('\'')) && rest.substr(1).starts_with("http"))
      return true;
  }
  return false;
}

// Only addresses after these keys count, so the http address in an SVG root's xmlns passes, and so
// does an href to "#id". A link tag, "@import" or "fetch(" is refused whatever it points to.
bool loads_from_outside(std::string_view lowered, std::string_view compact) {
  return find_tag(lowered, "link") > 0 || links_out(compact, "src=", true) ||
         links_out(compact, "href=", false) || links_out(compact, "url(", true) ||
         contains(compact, "@import") || contains(compact, "fetch(");
}

bool is_number(std::string_view piece) {
  // Decimal only: strtod would also take hexadecimal.
  if (piece.find_first_of("xX") != std::string_view::npos) return false;
  // strtod needs a terminated string, which a view does not promise.
  const std::string text(piece);
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // The whole piece must be consumed: for "680px" strtod stops at "p", so the piece is no number.
  return end != text.c_str() && *end == '\0';
}

// Exact comparison of doubles works because 0 and 680 have exact values. When the root lacks a
// viewBox, the first one found may be a marker's, and "0 0 10 10" then fails on its third number.
bool has_width_viewbox(std::string_view lowered) {
  const auto numbers = has_viewbox(lowered);
  return numbers && numbers->size() == 4 && (*numbers)[0] == 0 && (*numbers)[1] == 0 &&
         (*numbers)[2] == kDrawingWidth && (*numbers)[3] > 0;
}

}  // namespace

std::size_t find_tag(std::string_view lowered, std::string_view name) {
  const std::string open = "<" + std::string(name);
  std::size_t count = 0;
  for (std::size_t at = lowered.find(open); at != std::string_view::npos;
       at = lowered.find(open, at + 1)) {
    const std::size_t next = at + open.size();
    // The character after the name decides: without this test "<header>" would count as a "head"
    // tag. The end of the text is tested first, so lowered[next] is never read past it.
    if (next == lowered.size() || is_ascii_space(lowered[next]) || lowered[next] == '>' ||
        lowered[next] == '/')
      ++count;
  }
  return count;
}

std::optional<std::vector<double>> has_viewbox(std::string_view lowered) {
  const std::size_t at = lowered.find("viewbox");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 7;
  while (i < lowered.size() && is_ascii_space(lowered[i])) ++i;
  if (i == lowered.size() || lowered[i] != '=') return std::nullopt;
  ++i;
  while (i < lowered.size() && is_ascii_space(lowered[i])) ++i;
  if (i == lowered.size() || (lowered[i] != '"' && lowered[i] != '\'')) return std::nullopt;
  const char quote = lowered[i];
  const std::size_t close = lowered.find(quote, i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view value = lowered.substr(i + 1, close - i - 1);
  std::vector<double> numbers;
  std::size_t start = 0;
  // k also takes the value value.size(), so the end of the text closes the last piece. For "0 0
  // 680 400" the pieces close at k = 1, 3, 7 and 11.
  for (std::size_t k = 0; k <= value.size(); ++k) {
    if (k < value.size() && !is_ascii_space(value[k]) && value[k] != ',') continue;
    const std::string_view piece = value.substr(start, k - start);
    start = k + 1;
    // Two separators in a row, as in "0, 0", leave an empty piece that stands for nothing.
    if (piece.empty()) continue;
    if (!is_number(piece)) return std::nullopt;
    numbers.push_back(std::strtod(std::string(piece).c_str(), nullptr));
  }
  return numbers;
}

std::optional<std::string> validate(std::string_view title, std::string_view drawing) {
  if (quarn_core::text::trim(title).empty()) return "title 必填：给这张图起个短名字";
  const std::string_view code = quarn_core::text::trim(drawing);
  if (code.empty()) return "widget_code 必填：SVG 或 HTML 片段";
  // Measured before any copy, so an oversized drawing costs only the trim.
  if (code.size() > kMaxDrawingBytes)
    return fmt::format("widget_code 太长了（{} KiB），请控制在 {} KiB 以内", code.size() / 1024,
                       kMaxDrawingBytes / 1024);
  const std::string lowered = quarn_core::text::unicode_lower(code);
  if (contains(lowered, "<!doctype") || find_tag(lowered, "html") > 0 ||
      find_tag(lowered, "head") > 0 || find_tag(lowered, "body") > 0)
    return "widget_code 只交片段，不要 <!DOCTYPE>、<html>、<head>、<body>";
  if (find_tag(lowered, "form") > 0) return "不能用 <form>，直接写控件并用 addEventListener 处理";
  // Written as the page's scripts would write them, so the case is kept.
  if (contains(code, "localStorage") || contains(code, "sessionStorage"))
    return "画图卡片里不能用 localStorage 或 sessionStorage";
  const std::string compact = without_white_space(lowered);
  if (contains(compact, "position:fixed"))
    return "不能用 position: fixed：卡片高度按正常流式排版计算";
  if (loads_from_outside(lowered, compact))
    return "画图卡片全离线：不能加载外链脚本、样式、图片、字体，也不能 fetch。Chart.js "
           "已内置，直接用；图片仅允许 data: 地址";
  // The text was trimmed, so leading blanks cannot hide the root. Fragments that start with
  // another element skip both SVG checks.
  if (lowered.starts_with("<svg")) {
    if (find_tag(lowered, "svg") != 1) return "一次只交一个 <svg>";
    if (!has_width_viewbox(lowered))
      return fmt::format("SVG 根节点要写 viewBox=\"0 0 {} H\"（宽 {} 固定，H 按内容算）",
                         kDrawingWidth, kDrawingWidth);
  }
  return std::nullopt;
}

}  // namespace quarn_agent::widget
