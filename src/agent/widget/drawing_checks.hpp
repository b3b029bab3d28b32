#pragma once
// What a drawing must pass before it is saved: a fragment (no document tags),
// nothing that escapes the card (forms, storage, fixed positioning), nothing
// loaded from outside, and an SVG root in the 680-wide coordinate space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_agent::widget {

// A trimmed drawing above this many bytes is refused before any copy of it is made.
inline constexpr std::size_t kMaxDrawingBytes = 256 * 1024;
inline constexpr int kDrawingWidth = 680;

// Nothing when the drawing may be saved, else the first failing check's message.
[[nodiscard]] std::optional<std::string> validate(std::string_view title, std::string_view drawing);

// Opening tags named `name` in an already lower-cased text: "<" + name followed
// by white space, ">", "/" or the end ("</body>" and "<bodyx" do not count).
[[nodiscard]] std::size_t find_tag(std::string_view lowered, std::string_view name);

// The numbers of the first viewbox attribute of a lower-cased text, or nothing
// when it is missing, unquoted, unterminated or holds a piece that is no number.
[[nodiscard]] std::optional<std::vector<double>> has_viewbox(std::string_view lowered);

}  // namespace quarn_agent::widget
