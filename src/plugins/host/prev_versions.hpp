#pragma once
// The version of each plugin's kept previous installation, for the status
// records the console polls. A kept manifest is read and parsed again only
// when its file changed (device, inode, size, modification and change time);
// otherwise one stat answers.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fs/file_identity.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::host {

class PrevVersions {
 public:
  explicit PrevVersions(store::PluginPaths paths) : paths_(std::move(paths)) {}

  // Blocking. What store::prev_version answers for the file as it is now;
  // not const, as it keeps what it read.
  [[nodiscard]] std::optional<std::string> of(std::string_view id);

 private:
  using Identity = quarn_core::fs::FileIdentity;
  struct Seen {
    Identity identity;
    std::optional<std::string> version;
  };

  const store::PluginPaths paths_;
  std::mutex mutex_;  // guards seen_; never held over file work
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace quarn_plugins::host
