#pragma once
// What files make up a plugin folder, their fingerprint, and the lookup of a
// command on the search path. Validation, the fingerprint and the install
// copy all list through list_files, so they agree on the files. Every call
// blocks on file work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn_plugins::store {

inline constexpr std::size_t kMaxPluginFiles = 2000;
inline constexpr std::uint64_t kMaxPluginBytes = 104'857'600;

struct FileList {
  std::vector<std::filesystem::path> files;  // relative, sorted component by component
  std::size_t count = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const FileList&, const FileList&) = default;
};

// Called just before the walk opens a folder or a file (full path); tests use
// them to change the folder under the walk.
struct WalkHooks {
  std::function<void(const std::filesystem::path&)> before_folder;
  std::function<void(const std::filesystem::path&)> before_file;
};

// Every regular file below `dir`, depth first, links not followed. Passes
// over ".git", ".venv", "__pycache__" and ".DS_Store" anywhere, and "state"
// and "target" at the root, and over sockets, pipes and devices. Fails on a
// symbolic link, past 2000 files or 100 MB, or on an unreadable folder.
[[nodiscard]] quarn_core::Result<FileList> list_files(const std::filesystem::path& dir,
                                                      const WalkHooks& hooks = {});

// SHA-256, 64 lower-case hex digits, over each listed file in order: its
// relative path with "/" separators, byte 0xFF, its length as a 64-bit
// little-endian number, its bytes (read in chunks).
[[nodiscard]] quarn_core::Result<std::string> fingerprint(const std::filesystem::path& dir,
                                                          const WalkHooks& hooks = {});

// The first regular file (links followed, permissions not checked) named
// `command` in a folder of PATH, an empty piece being the current folder;
// none when PATH is unset.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view command);

}  // namespace quarn_plugins::store
