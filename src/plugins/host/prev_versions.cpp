#include "plugins/host/prev_versions.hpp"

#include <utility>

#include "plugins/store/install.hpp"
#include "plugins/store/previous.hpp"

namespace quarn_plugins::host {

std::optional<std::string> PrevVersions::of(std::string_view id) {
  const auto dir = store::prev_dir(paths_, id);
  if (!dir) return std::nullopt;
  const auto identity = quarn_core::fs::identity_of(*dir / "plugin.json");
  if (!identity) {
    const std::lock_guard lock(mutex_);
    if (const auto it = seen_.find(id); it != seen_.end()) seen_.erase(it);
    return std::nullopt;
  }
  const Identity& now = *identity;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = seen_.find(id); it != seen_.end() && it->second.identity == now)
      return it->second.version;
  }
  // Read after the stat: a write landing in between moves the identity again,
  // so the next call reads once more.
  std::optional<std::string> version = store::prev_version(paths_, id);
  const std::lock_guard lock(mutex_);
  seen_.insert_or_assign(std::string(id), Seen{now, version});
  return version;
}

}  // namespace quarn_plugins::host
