#pragma once
// The structural check of a screen before it is saved.

#include <string>
#include <vector>

#include "core/screen/screen.hpp"

namespace quarn_design::validate {

// Every structural fault of `screen`, one message each; empty: valid. Until
// the checks are built: every screen is valid.
[[nodiscard]] std::vector<std::string> validate_screen(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::validate
