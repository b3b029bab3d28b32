#include "core/fs/edit_record_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "core/async/loop_thread.hpp"
#include "core/os/os_error.hpp"

namespace quarn_core::fs {

std::mutex& record_file_lock(const std::filesystem::path& path) {
  // A handful of settings files per data directory: the locks are never
  // dropped, so a reference handed out stays valid.
  static std::mutex table_mutex;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  const std::lock_guard guard(table_mutex);
  auto& slot = locks[path.lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Status remove_file_if_present(const std::filesystem::path& path) {
  quarn_core::assert_not_on_loop("file removal");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os::error(errno));
  return {};
}

}  // namespace quarn_core::fs
