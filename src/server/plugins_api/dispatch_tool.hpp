#pragma once
// The plugin API's side of the tool dispatcher: the plugin-management tools
// (names beginning "quarn_plugin_") and the tools plugins lend
// (`plugin__<id>__<tool>`). Every other name is answered as an unknown
// plugin tool.

#include <string_view>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plugins_api {

// A tool result; never fails. `local` is whether the caller is on this
// computer: installing, trying, checking folders, rolling back and
// uninstalling are refused to everyone else.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> dispatch_tool(
    const AppState& state, std::string_view name, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::plugins_api
