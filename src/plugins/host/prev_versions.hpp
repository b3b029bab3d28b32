#pragma once
// The version of each plugin's kept previous installation, for the status
// records the console polls. A kept manifest is read and parsed again only
// when its file changed (device, inode, size, modification and change time);
// otherwise one stat answers.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/store/paths.hpp"

namespace quarn_plugins::host {

class PrevVersions {
 public:
  explicit PrevVersions(store::PluginPaths paths) : paths_(std::move(paths)) {}

  // Blocking. What store::prev_version answers for the file as it is now.
  [[nodiscard]] std::optional<std::string> of(std::string_view id) const;

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct Seen {
    Identity identity;
    std::optional<std::string> version;
  };

  const store::PluginPaths paths_;
  mutable std::mutex mutex_;  // guards seen_; never held over file work
  mutable std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace quarn_plugins::host
