#pragma once
// The assistant's two drawing tools, run in-process: the drawing rules it
// reads first and the drawing it shows inside the chat.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/harness/tool_host.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::widget {

inline constexpr std::string_view kGuidelinesTool = "widget_guidelines";
inline constexpr std::string_view kShowWidgetTool = "show_widget";
inline constexpr std::string_view kNotConnected = "画图工具暂未接入";

// `widget_guidelines` then `show_widget`.
[[nodiscard]] std::vector<harness::ToolSpec> tool_specs();

[[nodiscard]] bool is_widget_tool(std::string_view name);

// Nothing for any other name: the caller then runs its own tools. Blocking:
// a drawing is written into `widget_dir`.
[[nodiscard]] std::optional<harness::ToolCallResult> execute_tool(
    const std::filesystem::path& widget_dir, std::string_view name,
    const quarn_core::json::Value& arguments);

}  // namespace quarn_agent::widget
