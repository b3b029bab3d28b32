#pragma once
// The server's code names the core's path printing as text::path_text.
#include "core/text/path_text.hpp"

namespace halvane::text {
using quarn_core::text::path_text;
}  // namespace halvane::text
