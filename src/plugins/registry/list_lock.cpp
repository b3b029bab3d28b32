/*
 * Hands out one mutex for each pair of folder path and file name, created on first request and
 * kept in a static map.
 */
#include "plugins/registry/list_lock.hpp"

#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace quarn_plugins::registry {

namespace fs = std::filesystem;

std::mutex& list_lock(const fs::path& plugins_dir, std::string_view file_name) {
  static std::mutex map_lock;
  static std::map<std::pair<fs::path, std::string>, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(plugins_dir, ec);
  // A folder that cannot be resolved still gets a key, made absolute and normalised as text.
  if (ec) key = fs::absolute(plugins_dir, ec).lexically_normal();
  const std::lock_guard guard(map_lock);
  auto& slot = locks[{key, std::string(file_name)}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace quarn_plugins::registry
