#pragma once
// Folders that belong to the user running the program.

#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace quarn_platform {

// The user's home folder as the environment names it: HOME, else
// USERPROFILE, each only when set, valid text and not blank (trimmed).
[[nodiscard]] std::optional<std::string> home_folder(const Environment& env);

}  // namespace quarn_platform
