#pragma once
// The plugin API's side of the tool dispatcher: the plugin-management tools
// (names beginning "quarn_plugin_") and the tools plugins lend
// (`plugin__<id>__<tool>`). Until the plugin API is built every name is
// answered as unknown.

#include <string_view>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plugins_api {

// A tool result; never fails.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> dispatch_tool(
    const AppState& state, std::string_view name, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::plugins_api
