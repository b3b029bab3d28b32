#pragma once
// What every part of the plugin host reads and none changes: the plugin
// store's paths, the app's version, the clocks and timers, the handshake's
// limit and the listener's address. Made once with the host; the parts hold
// a reference to it and live no longer than it does. Any thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/wait_timer.hpp"
#include "core/clock.hpp"
#include "core/net/bound_address.hpp"
#include "core/warn_sink.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::host {

struct HostSetup {
  std::filesystem::path data_dir{};
  std::string app_version{};
  // The listener's bound address, filled by start-up; none gives no API base.
  std::shared_ptr<const quarn_core::net::BoundAddress> listen_addr{};
  // Wall and monotonic time (back-off, uptime, the settings check).
  const quarn_core::Clock* clock = &quarn_core::system_clock();
  // Where the plugin store's warnings go.
  quarn_core::WarnSink warn{};
  // How long a started program has for its handshake.
  std::chrono::seconds handshake_limit{10};
  // The waits of a stop, a trial and the supervisor's period.
  const quarn_core::WaitTimer* timer = &quarn_core::steady_wait_timer();
};

class HostEnv {
 public:
  explicit HostEnv(HostSetup setup);
  HostEnv(const HostEnv&) = delete;
  HostEnv& operator=(const HostEnv&) = delete;

  [[nodiscard]] const store::PluginPaths& paths() const { return paths_; }
  [[nodiscard]] const std::string& app_version() const { return app_version_; }
  // The plugin's log file as a sink.
  [[nodiscard]] LogSink sink(std::string_view id) const;
  [[nodiscard]] std::chrono::seconds handshake_limit() const { return handshake_limit_; }
  [[nodiscard]] const quarn_core::Clock& clock() const { return clock_; }
  [[nodiscard]] const quarn_core::WaitTimer& timer() const { return timer_; }
  // "http://{host}:{port}/api" for a plugin on this computer; none while no
  // address is bound.
  [[nodiscard]] std::optional<std::string> api_base() const;

 private:
  const store::PluginPaths paths_;
  const std::string app_version_;
  const std::shared_ptr<const quarn_core::net::BoundAddress> listen_addr_;
  const quarn_core::Clock& clock_;
  const std::chrono::seconds handshake_limit_;
  const quarn_core::WaitTimer& timer_;
};

}  // namespace quarn_plugins::host
