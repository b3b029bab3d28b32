#pragma once
// Moving and copying plugin folders. A move is one rename that never
// replaces what stands at the target; only a move across file systems falls
// back to copying and removing. Every call blocks on file work.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace quarn_plugins::store {

// The message of a move whose target already exists (the target's path).
inline constexpr std::string_view kTargetExists = "目标已存在：{}";

// The two primitives a move is made of. The real ones are the system's;
// tests put in their own to fail one chosen rename or removal.
struct FileMoves {
  // Renames without replacing an existing target; 0 or the errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Removes a tree; an error code on failure.
  std::function<std::error_code(const std::filesystem::path& path)> remove_all;
};

[[nodiscard]] const FileMoves& system_moves();

// Whether anything stands at the path, a dangling symbolic link included.
[[nodiscard]] bool exists_no_follow(const std::filesystem::path& p);

// Moves the folder `from` to `to`, creating the parents of `to`. Refuses an
// existing `to` (kTargetExists, conflict) and leaves both folders as they
// were. When the rename fails with EXDEV the tree is copied (copy_dir_all)
// and `from` removed; a copy that fails is removed again. Any other rename
// failure is returned as the system's error.
[[nodiscard]] quarn_core::Status move_dir(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          const FileMoves& moves = system_moves());

// Copies the tree `from` into `to` (created with its parents): regular files
// with their content and permission bits, folders with the default mode,
// symbolic links as links to the same target (never followed); sockets,
// pipes and devices are passed over.
[[nodiscard]] quarn_core::Status copy_dir_all(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

}  // namespace quarn_plugins::store
