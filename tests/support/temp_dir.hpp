#pragma once
// A temporary folder tree for one test: a data dir, a HOME and a working
// folder. HOME and the working directory point into it while the fixture
// lives and are restored after; the tree is removed at the end.

#include <filesystem>
#include <optional>
#include <string>

namespace halvane_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path data_dir() const { return root_ / "data"; }
  [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }
  [[nodiscard]] std::filesystem::path work() const { return root_ / "work"; }

  // Writes a file below the root (folders created), returns its full path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const;
  [[nodiscard]] std::string read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_;
  std::filesystem::path old_cwd_;
};

}  // namespace halvane_test
