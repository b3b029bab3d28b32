#pragma once
// The eight plugin-management tools behind the dispatcher, one function each,
// and the readers they share. Every tool answers a tool result and never
// fails; a tool that changes what is installed only proposes a plan, which a
// person confirms before anything is carried out.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plugins_api {

inline constexpr std::size_t kToolLogLines = 80;
inline constexpr std::size_t kToolMaxLogLines = 500;

// The text under `key` when the arguments are an object and it is a string,
// trimmed of Unicode white space at both ends; otherwise "". Absent, null,
// non-string and blank therefore read alike.
[[nodiscard]] std::string arg_str(const quarn_core::json::Value& arguments, std::string_view key);

// `lines` of the log tool: a non-negative JSON integer, held to 1..500;
// anything else (absent, negative, fractional, a string) gives 80.
[[nodiscard]] std::size_t log_lines_arg(const quarn_core::json::Value& arguments);

// The plugin plan of the action word (plugin_plans::propose) as a tool
// result: the plan reply with its keys in byte order (not an error, also when
// the plan is blocked), or the proposal's failure with its whole chain.
// Whether the caller may propose plugin plans is decided before this is
// called.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> propose_plan(const AppState& state,
                                                                      std::string_view action,
                                                                      std::string path,
                                                                      std::string id);

// A tool's body: the state, the call's arguments, whether the caller is on
// this computer.
using PluginTool = quarn_core::Async<quarn_core::json::Value> (*)(const AppState&,
                                                                 quarn_core::json::Value, bool);

[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_spec_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_list_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_scaffold_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
// Local only: it stages any path of this computer (and unpacks packages)
// and answers what it read there.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_validate_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
// Local only: it runs the plugin's program on this computer.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_try_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_logs_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
// Local only; proposes the install plan.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_install_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);
// Enable and disable for every caller; rollback and uninstall plans for
// local callers only.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> plugin_toggle_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// The result of a call of a tool a plugin lends (`plugin__<id>__<tool>`);
// open to remote callers.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> lent_tool(
    const AppState& state, std::string_view name, quarn_core::json::Value arguments);

}  // namespace halvane::plugins_api
