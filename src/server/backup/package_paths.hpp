#pragma once
// Which relative paths a project package carries under "project/". The
// package reader, the writer's callers and the project file set reader all
// decide by these two rules.

#include <string_view>

namespace halvane::backup {

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", and neither "."
// nor "..": a screen folder name that is safe to join to a path.
[[nodiscard]] bool is_safe_id(std::string_view id) noexcept;

// "tags.json", "alarms.json", "history.json", "collect.json", "oee.json", or
// exactly "screens/<safe id>/screen.json". Case-sensitive; empty parts count.
[[nodiscard]] bool is_project_file(std::string_view path) noexcept;

}  // namespace halvane::backup
