#pragma once
// An error's messages and details under another kind, for a change that
// answers a lower layer's failure as its own refusal; and refusals made of
// a check's messages.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace halvane::changes {

[[nodiscard]] quarn_core::Error with_kind(const quarn_core::Error& error, quarn_core::ErrorKind kind);

// The messages in one line, separated by "；".
[[nodiscard]] std::string joined(const std::vector<std::string>& messages);

// A refusal of every message (invalid input), the list kept even when empty.
[[nodiscard]] quarn_core::Error refusal_of(std::vector<std::string> messages);

}  // namespace halvane::changes
