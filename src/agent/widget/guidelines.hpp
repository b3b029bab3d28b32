#pragma once
// The drawing rules the assistant reads before it draws, in sections it picks
// by module so that it loads only what the drawing needs.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::widget {

// In the order messages list them.
inline constexpr std::string_view kModules[] = {"diagram", "art", "mockup", "chart",
                                                "interactive"};

// The "modules" argument as names: a text (a JSON array of strings, or names
// split at white space, "," and "，") or an array's strings; anything else
// gives none. Trimmed, lower-cased, empty ones and repeats dropped.
[[nodiscard]] std::vector<std::string> modules_from(const quarn_core::json::Value& value);

// The guideline text, or the message for an empty list or an unknown name.
[[nodiscard]] quarn_core::Result<std::string> guidelines(const std::vector<std::string>& modules);

}  // namespace quarn_agent::widget
