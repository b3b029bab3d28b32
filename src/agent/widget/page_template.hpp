#pragma once
// The fixed parts of a drawing page: the host style sheet with the colour
// variables the drawing rules name, and the page's own scripts.

#include <string_view>

namespace quarn_agent::widget {

// The policy the page states in its own meta element.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "font-src data:";

[[nodiscard]] std::string_view host_style_sheet();
// Records script errors and shows each in a `tw-error` box.
[[nodiscard]] std::string_view error_script();
// Points the chart defaults at the page's theme; only with the chart library.
[[nodiscard]] std::string_view chart_theme_script();
// SVG and PNG export, answered to the framing window.
[[nodiscard]] std::string_view export_script();
// Height reports to the framing window and the theme it sends.
[[nodiscard]] std::string_view height_script();

// The minified chart library; empty when the build had no Node to fetch it.
[[nodiscard]] std::string_view chart_library();

}  // namespace quarn_agent::widget
