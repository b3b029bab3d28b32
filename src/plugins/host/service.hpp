#pragma once
// The background service a tessaly-form plugin may declare: started by the
// supervisor pass, restarted with its own back-off, its output copied into
// the plugin's log, stopped before the plugin's program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "platform/child_process.hpp"
#include "plugins/host/host_env.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/host/plugin_rt.hpp"
#include "plugins/host/plugin_supervisor.hpp"

namespace quarn_plugins::host {

inline constexpr std::size_t kServiceLineCap = 16'384;
inline constexpr std::chrono::seconds kServiceTermWait{3};
inline constexpr std::chrono::seconds kServiceKillWait{2};

struct ServiceProcess {
  explicit ServiceProcess(quarn_platform::SpawnedChild child) : handle(child.pid), in(child.in) {}
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  // Standard input closes first; the handle then kills what is left of the group.
  ~ServiceProcess() { close_input(); }
  void close_input();

  quarn_platform::ChildHandle handle;
  int in = -1;  // kept open and never written
};

// The service's environment: `inherited` ("NAME=value"), then the plugin's
// identity and Python's I/O settings; never the API variables, and not the
// `env` of the plugin's `run`.
[[nodiscard]] std::vector<std::string> service_environment(const std::vector<std::string>& inherited,
                                                           const std::string& id,
                                                           const std::filesystem::path& dir,
                                                           const std::string& app_version);

// Blocking. The service step of a supervisor pass for one enabled record
// with a manifest: notices an exit, starts the service when it is due. The
// output pumps of a start go to `spawn`.
void service_step(const HostEnv& env, const PluginSupervisor& supervisor, PluginRt& rt,
                  const TaskSpawner& spawn);

// Standard input closed, SIGTERM to the group, a wait, SIGKILL, a wait; the
// back-off is reset. Nothing is logged when no service runs.
[[nodiscard]] quarn_core::Async<void> stop_service(const HostEnv& env, PluginRt& rt);

// Copies one output stream of a service into `sink` until it ends, each line
// labelled, over-long lines counted only. Takes the descriptor.
[[nodiscard]] quarn_core::Async<void> pump_service_output(int fd, LogSink sink);

// Asks `has_exited` every few milliseconds, waiting on `timer`, for at most
// `limit`; true once it said so.
[[nodiscard]] quarn_core::Async<bool> gone_within(std::function<bool()> has_exited,
                                                  std::chrono::milliseconds limit,
                                                  const quarn_core::WaitTimer& timer);
// Whether the child has exited; an error of the question counts as exited.
[[nodiscard]] bool child_gone(quarn_platform::ChildHandle& child);

}  // namespace quarn_plugins::host
