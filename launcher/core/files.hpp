#pragma once
// The file system as the launcher uses it, so that its rules can be checked
// against a fake and its failures told apart.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn_launcher {

class Files {
 public:
  virtual ~Files() = default;
  [[nodiscard]] virtual bool exists(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual bool is_directory(const std::filesystem::path& path) = 0;
  // A regular file that this user may execute.
  [[nodiscard]] virtual bool is_executable(const std::filesystem::path& path) = 0;
  // The entry names of a folder, hidden ones too; empty when it cannot be read.
  [[nodiscard]] virtual std::vector<std::string> list(const std::filesystem::path& folder) = 0;
  [[nodiscard]] virtual quarn_core::Status create_directories(const std::filesystem::path& folder) = 0;
  // Whole-file write through a temporary file and a rename.
  [[nodiscard]] virtual quarn_core::Status write_atomic(const std::filesystem::path& path,
                                                        std::string_view text) = 0;
  [[nodiscard]] virtual quarn_core::Result<std::string> read(const std::filesystem::path& path) = 0;
  // One entry with everything below it.
  [[nodiscard]] virtual quarn_core::Status copy_tree(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) = 0;
};

// The real file system.
[[nodiscard]] Files& system_files();

}  // namespace quarn_launcher
