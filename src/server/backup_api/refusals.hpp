#pragma once
// Wording shared by the backup endpoints.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halvane::backup_api {

// The refusal of an action that creates folders or opens windows on the
// server's machine for a request that does not come from it.
[[nodiscard]] std::string manage_refusal(std::string_view action);

// The error with its whole chain as its message, kind kept: these endpoints
// show a failure whole.
[[nodiscard]] quarn_core::Error full_text(const quarn_core::Error& error);

}  // namespace halvane::backup_api
