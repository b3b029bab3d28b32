#pragma once
// The plugin rules for plugin authors and the AI assistants that write
// plugins for them, as one JSON document: the folder layout, the manifest
// fields and their limits, the extension points, the page bridge, the running
// program's contract, the read-only data routes, the index format, the
// safety rules, the development workflow and a complete example. A JSON
// value, so every object's keys come out in byte order. Built fresh on each
// call; the same on every call but for the program version.

#include <string_view>

#include "core/json/value.hpp"

namespace quarn_plugins::spec {

[[nodiscard]] quarn_core::json::Value spec(std::string_view app_version);

}  // namespace quarn_plugins::spec
