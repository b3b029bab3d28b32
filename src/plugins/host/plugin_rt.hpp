#pragma once
// The runtime record of one installed plugin folder: its manifest as read
// when the record was made, the connection to its program and what the host
// knows of the program and of its background service. A record is shared:
// whoever holds one may keep using it after the host replaced or dropped it.
//
// Const means read: a const record offers the manifest, copies of the states
// and the states to read under their locks, nothing more. Whatever starts,
// stops, calls or counts a failure holds a non-const record (the records hand
// those out only to a non-const holder).
//
// Locks, in the order they may nest: the connection lock (asynchronous, held
// across a start, a call or a stop), then the state lock, then the service
// state lock. The state locks are held for short sections only, never across
// a wait.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/json/value.hpp"
#include "plugins/host/plugin_state.hpp"
#include "plugins/host/shown_tools.hpp"
#include "plugins/host/tool_connection.hpp"
#include "plugins/manifest/manifest.hpp"

namespace quarn_plugins::host {

using MonoTime = std::chrono::steady_clock::time_point;

// A running background service (defined with the service code).
struct ServiceProcess;

// What the host knows of the program, behind the state lock.
struct RtState {
  // The tools the last successful handshake reported, after the tool filter,
  // each as the plugin sent it; and that filter's warnings.
  ShownTools tools;
  std::vector<std::string> warnings;
  std::optional<std::string> last_error;
  std::optional<std::uint32_t> pid;
  std::optional<MonoTime> retry_at;    // no start before it
  std::optional<MonoTime> started_at;  // when the handshake finished
  std::uint32_t restarts = 0;          // exits of a running program noticed
  std::uint32_t failures = 0;          // consecutive failures
  PluginState state = PluginState::stopped;
};

// The background service's counterpart, behind the service state lock.
struct ServiceRt {
  std::optional<std::string> last_error;
  std::optional<std::uint32_t> pid;
  std::optional<MonoTime> retry_at;
  std::optional<MonoTime> started_at;
  std::uint32_t failures = 0;
  std::uint32_t restarts = 0;
};

class PluginRt {
 public:
  // `read` is the parsed manifest or why there is none. The state starts as
  // broken without a manifest, declarative without a run section, else stopped.
  PluginRt(std::string id, std::filesystem::path dir,
           std::variant<manifest::Manifest, std::string> read);
  PluginRt(const PluginRt&) = delete;
  PluginRt& operator=(const PluginRt&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // Empty exactly when problem() is set.
  [[nodiscard]] const std::optional<manifest::Manifest>& manifest() const { return manifest_; }
  [[nodiscard]] const std::optional<std::string>& problem() const { return problem_; }
  // A manifest read from the tessaly form (its tools are whatever the program reports).
  [[nodiscard]] bool foreign() const { return manifest_ && manifest_->compat.has_value(); }

  // Runs `fn(RtState&)` under the state lock and returns its result; a const
  // record hands `fn` the state to read only.
  template <std::invocable<RtState&> Fn>
  decltype(auto) with_state(Fn&& fn) {
    const std::lock_guard lock(state_mutex_);
    return std::forward<Fn>(fn)(state_);
  }
  template <std::invocable<const RtState&> Fn>
  decltype(auto) with_state(Fn&& fn) const {
    const std::lock_guard lock(state_mutex_);
    return std::forward<Fn>(fn)(state_);
  }
  // A copy of the state, taken under the lock.
  [[nodiscard]] RtState state() const;

  // Runs `fn(ServiceRt&)` under the service state lock; read only on a const record.
  template <std::invocable<ServiceRt&> Fn>
  decltype(auto) with_service(Fn&& fn) {
    const std::lock_guard lock(service_state_mutex_);
    return std::forward<Fn>(fn)(service_);
  }
  template <std::invocable<const ServiceRt&> Fn>
  decltype(auto) with_service(Fn&& fn) const {
    const std::lock_guard lock(service_state_mutex_);
    return std::forward<Fn>(fn)(service_);
  }

  // Held across a start, a tool call or a stop of the program.
  quarn_core::AsyncMutex& connection_lock() { return connection_lock_; }
  // The line to the running program, or none. Read and replaced only while
  // the connection lock is held.
  std::shared_ptr<ToolConnection>& connection() { return connection_; }

  // Held while the background-service process slot is looked at or changed.
  std::mutex& service_slot_lock() { return service_slot_mutex_; }
  // The running service, or none; only under the service slot lock.
  std::shared_ptr<ServiceProcess>& service_child() { return service_child_; }

 private:
  std::string id_;
  std::filesystem::path dir_;
  std::optional<manifest::Manifest> manifest_;
  std::optional<std::string> problem_;

  quarn_core::AsyncMutex connection_lock_;
  std::shared_ptr<ToolConnection> connection_;

  mutable std::mutex state_mutex_;  // mutable: state() and the const with_state read under it
  RtState state_;

  std::mutex service_slot_mutex_;
  std::shared_ptr<ServiceProcess> service_child_;
  mutable std::mutex service_state_mutex_;  // mutable: the const with_service reads under it
  ServiceRt service_;
};

}  // namespace quarn_plugins::host
