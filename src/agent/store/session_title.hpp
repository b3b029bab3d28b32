#pragma once
// The title a session gets from the text it was created with.

#include <string>
#include <string_view>

namespace quarn_agent::store {

// The title of a session made from no text.
inline constexpr std::string_view kNewSessionTitle = "新对话";
// Titles longer than this many characters are cut to it and end in "…".
inline constexpr std::size_t kTitleMaxChars = 24;

// The words of `text` (split at runs of Unicode white space) joined by one
// blank; kNewSessionTitle when there are none; cut to kTitleMaxChars
// characters followed by "…" when longer.
[[nodiscard]] std::string session_title(std::string_view text);

}  // namespace quarn_agent::store
