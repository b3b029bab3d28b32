#pragma once
// Refusals made of a check's messages.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace halvane::changes {

// The messages in one line, separated by "；".
[[nodiscard]] std::string joined(const std::vector<std::string>& messages);

// A refusal of every message (invalid input), the list kept even when empty.
[[nodiscard]] quarn_core::Error refusal_of(std::vector<std::string> messages);

}  // namespace halvane::changes
