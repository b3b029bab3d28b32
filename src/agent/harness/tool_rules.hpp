#pragma once
// The rules a turn applies around each tool call: the agent only previews
// changes, never applies a plan, never starts or stops a plugin and never
// runs one on trial; the tool
// list sent to the model; the one-line summary the console shows.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/harness/tool_host.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::harness {

inline constexpr std::string_view kApplyPlanTool = "quarn_apply_plan";
inline constexpr std::string_view kApplyPlanRefusal =
    "安全拦截：内置智能体禁止直接执行变更计划，请提示用户在确认卡片上点击「确认执行」。";
inline constexpr std::string_view kPluginSwitchRefusal =
    "安全拦截：内置智能体不能直接启用或停用插件，请提示用户到「插件」页手动操作。";
// A trial runs the plugin's program on this computer, which only a person may start.
inline constexpr std::string_view kPluginTryRefusal =
    "安全拦截：内置智能体不能试跑插件（会在这台电脑上运行插件程序），请提示用户在本机 AI "
    "助手里试跑，或直接出安装计划让用户确认。";

// The first n characters (scalar values), then "…" when anything was cut.
[[nodiscard]] std::string clip_chars(std::string_view text, std::size_t n);
// The same, cutting the text in place.
[[nodiscard]] std::string clip_chars(std::string&& text, std::size_t n);

// Forces the writing tools into previews; only object arguments are rewritten.
[[nodiscard]] quarn_core::json::Value enforce_safe_tool_args(std::string_view name,
                                                             quarn_core::json::Value arguments);

// The refusal the turn answers instead of calling the tool, or nothing.
[[nodiscard]] std::optional<std::string> refused_tool_call(
    std::string_view name, const quarn_core::json::Value& arguments);

[[nodiscard]] quarn_core::json::Value wire_tool(const ToolSpec& spec);
// Every spec but the plan apply, in order.
[[nodiscard]] quarn_core::json::Value to_wire_tools(std::span<const ToolSpec> specs);

// Reads only what the summary needs of the text; nothing else is built.
[[nodiscard]] std::string summarize_tool_result(std::string_view text, bool ok);
// The same over a result already parsed (null when it is no JSON).
[[nodiscard]] std::string summarize_tool_result(std::string_view text, bool ok,
                                                const quarn_core::json::Value* parsed);

}  // namespace quarn_agent::harness
