#pragma once
// The address of a plugin's own page on this machine, found in the result of
// the tool that starts it (plugins in the tessaly form name such a tool
// instead of a page file). Touches no file.

#include <optional>
#include <string>

#include "core/json/value.hpp"

namespace quarn_plugins::registry {

// The first http or https address in the result's text contents, then in its
// structured content as compact JSON, whose host is localhost, 127.0.0.0/8
// or ::1 and which carries no account; its browser serialisation, or none.
[[nodiscard]] std::optional<std::string> extract_local_url(const quarn_core::json::Value& result);

}  // namespace quarn_plugins::registry
