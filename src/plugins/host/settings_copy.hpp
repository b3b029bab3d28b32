#pragma once
// The host's copy of `.settings.json`. Queries on an event loop answer from
// it and never touch the file. Changes made through the host write the file
// and the copy together; a write by another path (install, uninstall, a hand
// edit) is picked up by comparing the file's identity (device, inode, size,
// modification and change time), on the blocking pool, at most once a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs/file_identity.hpp"
#include "plugins/store/settings.hpp"

namespace quarn_plugins::host {

class SettingsCopy : public std::enable_shared_from_this<SettingsCopy> {
 public:
  static constexpr std::chrono::seconds kCheckEvery{1};

  // Reads the file once (blocking).
  SettingsCopy(store::PluginPaths paths, const quarn_core::Clock& clock);

  // The copy as it stands; never reads the file.
  [[nodiscard]] std::shared_ptr<const store::Settings> get() const;

  // Blocking: compares the file's identity and reads it again when it moved;
  // at most once per kCheckEvery unless `force`.
  void check(bool force = false);
  // Posts check() to the blocking pool when one is due and none is queued;
  // returns at once. For callers on an event loop. The posted job does not
  // touch the clock, so it may outlive the clock's owner.
  void check_soon();

  // Blocking: the one read-modify-write of the file (store::update_settings,
  // whose lock install and uninstall take too), then the copy. On a failure
  // neither changes.
  [[nodiscard]] quarn_core::Status update(const std::function<void(store::Settings&)>& change);

 private:
  using Identity = quarn_core::fs::FileIdentity;
  [[nodiscard]] std::optional<Identity> identity() const;
  [[nodiscard]] bool due_at(std::chrono::steady_clock::time_point at) const;
  // check() as of `at`, without reading the clock.
  void check_at(std::chrono::steady_clock::time_point at, bool force);

  const store::PluginPaths paths_;
  const quarn_core::Clock& clock_;
  mutable std::mutex mutex_;  // guards the three below; never held over file work
  std::shared_ptr<const store::Settings> settings_;
  std::optional<Identity> seen_;
  std::chrono::steady_clock::time_point checked_at_;
  std::mutex check_mutex_;  // one check or update at a time
  std::atomic<bool> queued_{false};
};

}  // namespace quarn_plugins::host
