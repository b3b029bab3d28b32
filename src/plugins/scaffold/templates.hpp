#pragma once
// The texts of a new plugin's program, skill and page, filled with its display
// name and tool name. Names go into code as escaped literals and into the
// page as escaped HTML, so any name gives a program that still parses.

#include <optional>
#include <string>
#include <string_view>

namespace quarn_plugins::spec {

[[nodiscard]] std::string python_server(std::string_view name, std::string_view tool);
[[nodiscard]] std::string node_server(std::string_view name, std::string_view tool);
[[nodiscard]] std::string rust_main(std::string_view name, std::string_view tool);
[[nodiscard]] std::string cargo_toml(std::string_view id);
[[nodiscard]] std::string skill_md(std::string_view skill, std::string_view name);
// `tool` is the one the page's button calls; none gives the page of a plugin
// without a program.
[[nodiscard]] std::string page_html(std::string_view name, std::optional<std::string_view> tool);

}  // namespace quarn_plugins::spec
