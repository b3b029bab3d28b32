#pragma once
// The system message of every chat turn: the assistant's standing rules, then
// where the user is in the console.

#include <string>
#include <string_view>

#include "agent/harness/page_context.hpp"

namespace quarn_agent::harness {

// The standing rules, each line ended by a line feed.
[[nodiscard]] std::string_view system_prompt_rules();

inline constexpr std::string_view kNoPageContext = "（无特定画面上下文，面向整个工程回答）";

[[nodiscard]] std::string build_system_prompt(const PageContext& context);

}  // namespace quarn_agent::harness
