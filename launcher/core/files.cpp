/*
 * Carries out file operations through std::filesystem, access and the core read and atomic-write
 * helpers. The questions answer false or an empty list when the system reports an error, while the
 * operations that change something return it with the path and the system's message. The
 * implementation holds no state, so callers share one object for the whole process.
 */
#include "launcher/core/files.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include <system_error>

#include "core/fs/read_file.hpp"
#include "core/fs/write_file_atomic.hpp"

namespace quarn_launcher {
namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

quarn_core::Status failed(const std::error_code& ec, std::string_view what, const fs::path& path) {
  return quarn_core::fail(ErrorKind::internal, fmt::format("{} {}：{}", what, path, ec.message()));
}

class SystemFiles final : public Files {
 public:
  bool exists(const fs::path& path) override {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and
    // prepare_paths does not write a default file over it.
    return fs::exists(fs::symlink_status(path, ec));
  }
  bool is_directory(const fs::path& path) override {
    std::error_code ec;
    return fs::is_directory(path, ec);
  }
  bool is_executable(const fs::path& path) override {
    std::error_code ec;
    // The file type is tested first because X_OK on a folder only means it may be searched.
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
  }
  std::vector<std::string> list(const fs::path& folder) override {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  }
  quarn_core::Status create_directories(const fs::path& folder) override {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failed(ec, "无法创建目录", folder);
    // A folder that is already there is no error above, so this confirms what the path ended up
    // being.
    if (!fs::is_directory(folder, ec))
      return quarn_core::fail(ErrorKind::invalid_input, fmt::format("{} 不是目录", folder));
    return {};
  }
  quarn_core::Status write_atomic(const fs::path& path, std::string_view text) override {
    auto written = quarn_core::fs::write_file_atomic(path, text, true);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  }
  quarn_core::Result<std::string> read(const fs::path& path) override {
    return quarn_core::fs::read_whole_file(path);
  }
  quarn_core::Status copy_tree(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    // No overwrite option is given, so a file already at the target is an error and stays as it
    // was.
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) return failed(ec, "无法复制", from);
    return {};
  }
};

}  // namespace

Files& system_files() {
  static SystemFiles files;
  return files;
}

}  // namespace quarn_launcher
