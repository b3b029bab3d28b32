#pragma once
// The server's code names the core's system-error helpers as os::….
#include "core/os/os_error.hpp"

namespace halvane::os {
using quarn_core::os::error;
using quarn_core::os::error_text;
}  // namespace halvane::os
