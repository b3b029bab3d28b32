#include "plugins/host/settings_copy.hpp"

#include <utility>

#include "core/async/blocking_pool.hpp"

namespace quarn_plugins::host {

SettingsCopy::SettingsCopy(store::PluginPaths paths, const quarn_core::Clock& clock)
    : paths_(std::move(paths)), clock_(clock) {
  seen_ = identity();
  settings_ = std::make_shared<const store::Settings>(store::load_settings(paths_));
  checked_at_ = clock_.monotonic();
}

std::optional<SettingsCopy::Identity> SettingsCopy::identity() const {
  return quarn_core::fs::identity_of(paths_.settings_file());
}

std::shared_ptr<const store::Settings> SettingsCopy::get() const {
  const std::lock_guard lock(mutex_);
  return settings_;
}

bool SettingsCopy::due_at(std::chrono::steady_clock::time_point at) const {
  const std::lock_guard lock(mutex_);
  return at - checked_at_ >= kCheckEvery;
}

void SettingsCopy::check(bool force) { check_at(clock_.monotonic(), force); }

void SettingsCopy::check_at(std::chrono::steady_clock::time_point at, bool force) {
  const std::lock_guard one(check_mutex_);
  if (!force && !due_at(at)) return;
  const std::optional<Identity> now = identity();
  {
    const std::lock_guard lock(mutex_);
    checked_at_ = at;
    if (now == seen_) return;
  }
  // Read after the identity, so a write landing in between is seen next time.
  auto fresh = std::make_shared<const store::Settings>(store::load_settings(paths_));
  const std::lock_guard lock(mutex_);
  seen_ = now;
  settings_ = std::move(fresh);
}

void SettingsCopy::check_soon() {
  // The clock is read here, on the caller's thread: the posted job may run
  // after the clock's owner is gone, so it holds only this copy and the time.
  const auto at = clock_.monotonic();
  if (!due_at(at) || queued_.exchange(true)) return;
  quarn_core::default_blocking_pool().post([self = shared_from_this(), at] {
    self->queued_ = false;
    self->check_at(at, false);
  });
}

quarn_core::Status SettingsCopy::update(const std::function<void(store::Settings&)>& change) {
  const std::lock_guard one(check_mutex_);
  std::optional<store::Settings> written;
  quarn_core::Status saved = store::update_settings(paths_, [&](store::Settings& s) {
    change(s);
    written = s;
  });
  if (!saved) return saved;
  const std::optional<Identity> now = identity();
  const std::lock_guard lock(mutex_);
  if (written) settings_ = std::make_shared<const store::Settings>(std::move(*written));
  seen_ = now;
  checked_at_ = clock_.monotonic();
  return saved;
}

}  // namespace quarn_plugins::host
