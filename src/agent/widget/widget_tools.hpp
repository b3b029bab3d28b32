#pragma once
// The assistant's two drawing tools, run in-process: the drawing rules it
// reads first and the drawing it shows inside the chat.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/harness/tool_host.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::widget {

inline constexpr std::string_view kGuidelinesTool = "widget_guidelines";
inline constexpr std::string_view kShowWidgetTool = "show_widget";
// What `show_widget` tells the model besides the id.
inline constexpr std::string_view kShownNote =
    "图已直接内嵌在当前对话中展示（用户可一键放大看大图或导出 PNG）。回复里用一两句大白话说明图中要点即可，不需要再贴代码。";

// `widget_guidelines` then `show_widget`.
[[nodiscard]] std::vector<harness::ToolSpec> tool_specs();

[[nodiscard]] bool is_widget_tool(std::string_view name);

// Nothing for any other name: the caller then runs its own tools. Blocking:
// a drawing is written into `widget_dir` and the folder pruned. A failure is
// `ok` false with the one message the model reads.
[[nodiscard]] std::optional<harness::ToolCallResult> execute_tool(
    const std::filesystem::path& widget_dir, std::string_view name,
    const quarn_core::json::Value& arguments,
    const quarn_core::Clock& clock = quarn_core::system_clock());

}  // namespace quarn_agent::widget
