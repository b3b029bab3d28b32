#pragma once
// The supervision part of the plugin host: the supervisor's pass and the
// starts it decides, enabling, disabling, the stop of one plugin and the
// host's shutdown, the failure counts with their restart back-off, and the
// abort of the supervisor task.
//
// Threads: any; the pass runs on the blocking pool, the starts and stops on
// an event loop. The failure counts live in each record's state; the
// shutting-down flag is set once and never cleared. The supervisor changes
// the records it was given, which outlive it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "plugins/host/host_env.hpp"
#include "plugins/host/plugin_records.hpp"
#include "plugins/host/plugin_rt.hpp"

namespace quarn_plugins::host {

// Runs a task detached on the event loop the caller chose.
using TaskSpawner = std::function<void(quarn_core::Async<void>)>;

class PluginSupervisor {
 public:
  static constexpr std::chrono::seconds kMaxBackOff{60};
  static constexpr std::chrono::seconds kHealthyRun{60};
  static constexpr std::uint32_t kFaultedFrom = 3;

  PluginSupervisor(const HostEnv& env, PluginRecords& records) : env_(env), records_(records) {}
  PluginSupervisor(const PluginSupervisor&) = delete;
  PluginSupervisor& operator=(const PluginSupervisor&) = delete;

  // Writes the setting, then: enabling clears the back-off (the next pass
  // starts the plugin); disabling stops its service and program. An unknown
  // id is not_found; a failed write is returned and nothing else happens.
  [[nodiscard]] quarn_core::Async<quarn_core::Status> set_enabled(std::string_view plugin_id,
                                                                  bool enabled);
  // Stops the plugin's service, then its program (standard input closed,
  // SIGTERM, SIGKILL, within 3 s); clears `pid` and `started_at`. The
  // failure counters and the back-off stay. Nothing for an unknown id.
  [[nodiscard]] quarn_core::Async<void> stop(std::string_view plugin_id);
  // Ends supervision and stops every service and program at once: standard
  // input closed and SIGTERM to all, one shared wait of at most 2 s, then
  // SIGKILL to what remains. Later passes and starts do nothing.
  [[nodiscard]] quarn_core::Async<void> shutdown();
  [[nodiscard]] bool shutting_down() const { return shutting_down_.load(); }
  // Called by shutdown() to end the supervisor task (set by its spawner).
  void on_shutdown(std::function<void()> abort_supervisor);

  // Blocking (the settings check, the service starts, log lines). One pass of
  // the supervisor: for each enabled record with a manifest, its service
  // step, then its program: an exit is noticed and a due start handed to
  // `spawn`. Never waits for a connection lock.
  void supervise(const TaskSpawner& spawn);
  // The start of one program, under the change lock and its connection lock;
  // nothing when the host no longer holds this record, when the slot is filled
  // meanwhile or while a failure's back-off runs. The outcome goes into the
  // record and the log.
  [[nodiscard]] quarn_core::Async<void> start_plugin(std::shared_ptr<PluginRt> rt);

  // Blocking (the log line). One more consecutive failure: back-off, state,
  // the text; then "[本体] {}；{} 秒后重试" in the plugin's log.
  void record_failure(PluginRt& rt, std::string_view message);
  // Blocking. A running program has gone: a run of kHealthyRun or more
  // clears the failures first; one more restart; then record_failure.
  void on_exit(PluginRt& rt, std::string_view message);

 private:
  const HostEnv& env_;
  PluginRecords& records_;
  std::atomic<bool> shutting_down_{false};
  std::mutex abort_mutex_;  // guards abort_supervisor_
  std::function<void()> abort_supervisor_;
};

// min(2^(n-1), 60) seconds after the n-th failure; 0 once the count wrapped.
[[nodiscard]] std::chrono::seconds back_off(std::uint32_t failures);

}  // namespace quarn_plugins::host
