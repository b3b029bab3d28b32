#pragma once
// Wording shared by the backup endpoints.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halvane::backup_api {

// The error with its whole chain as its message, kind kept: these endpoints
// show a failure whole.
[[nodiscard]] quarn_core::Error full_text(const quarn_core::Error& error);

}  // namespace halvane::backup_api
