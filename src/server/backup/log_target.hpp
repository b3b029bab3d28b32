#pragma once
// The logger target of the backups: settings, the store, imports.

#include <string_view>

namespace halvane::backup {

inline constexpr std::string_view kLogTarget = "halvane::backup";

}  // namespace halvane::backup
