#pragma once
// Hands the components below the server (the gateway driver) a way to log
// warnings: each line goes to the logger of the target it names.

#include <functional>
#include <string_view>

namespace halvane::logging {

using TargetedWarn = std::function<void(std::string_view target, std::string_view message)>;

[[nodiscard]] TargetedWarn warn_sink();

}  // namespace halvane::logging
