#pragma once
// The plugin host: the one object through which the server knows its
// installed plugins. It keeps one runtime record per plugin folder, answers
// their status records, holds the tools each program reports to its manifest,
// lends chosen tools to AI assistants, offers what enabled plugins add
// (presets, drivers, skills), counts failures with their restart back-off,
// and calls a plugin's tools.
//
// Settings: the host answers from its copy of `.settings.json` (see
// SettingsCopy). The queries marked "loop" read only memory and may be called
// on an event loop; those marked "blocking" touch files and run on the
// blocking pool.

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/wait_timer.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/net/bound_address.hpp"
#include "core/warn_sink.hpp"
#include "plugins/host/driver_spec.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/host/plugin_info.hpp"
#include "plugins/host/plugin_rt.hpp"
#include "plugins/host/prev_versions.hpp"
#include "plugins/host/settings_copy.hpp"
#include "plugins/host/tool_connection.hpp"
#include "plugins/host/tool_loans.hpp"
#include "plugins/manifest/manifest.hpp"
#include "plugins/store/paths.hpp"
#include "plugins/store/settings.hpp"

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

// Runs a task detached on the event loop the caller chose.
using TaskSpawner = std::function<void(quarn_core::Async<void>)>;

// A plugin put straight into the host, as its start and handshake would leave
// it: a record whose program reported `shown_tools` (kept as shown, unfiltered)
// and whose calls go to `tools`.
struct InstalledPlugin {
  struct Manifest {
    std::optional<DriverSpec> driver;  // its `provides.driver`
    std::vector<std::string> tools{};  // declared beside the shown and the driver's
  };

  std::string id;
  std::string name;
  std::optional<bool> enabled_setting;  // stored when given; none keeps the stored one
  std::optional<Manifest> manifest;     // none: a broken plugin
  std::shared_ptr<ToolConnection> tools{};
  std::vector<quarn_core::json::Value> shown_tools{};
};

struct AskItem {
  std::string plugin_id;
  std::string plugin_name;
  std::string title;
  std::string sub;
  std::string prompt;

  friend bool operator==(const AskItem&, const AskItem&) = default;
};

struct PluginSkill {
  std::string plugin_id;
  std::string name;  // the entry's last component
  std::filesystem::path dir;

  friend bool operator==(const PluginSkill&, const PluginSkill&) = default;
};

struct FilteredTools {
  std::vector<quarn_core::json::Value> shown;  // kept objects, unchanged, in order
  std::vector<std::string> warnings;
};

// Holds the tools a program reported to its manifest. No tool whose name
// looks like a device write is shown, in either form: a manifest placed in
// the plugins folder by hand was never validated.
[[nodiscard]] FilteredTools filter_tools(const manifest::Manifest& manifest,
                                         const std::vector<quarn_core::json::Value>& tools);

// Blocking. The skill folders (with a SKILL.md) of the enabled plugins on
// disk, read afresh from the folders and the settings file, not from a host.
[[nodiscard]] std::vector<PluginSkill> enabled_skills(const store::PluginPaths& paths);

class PluginHost {
 public:
  static constexpr std::chrono::seconds kMaxBackOff{60};
  static constexpr std::chrono::seconds kHealthyRun{60};
  static constexpr std::uint32_t kFaultedFrom = 3;

  // Blocking. Never fails: a missing or unreadable plugins folder gives no plugins.
  explicit PluginHost(HostSetup setup);
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  [[nodiscard]] const store::PluginPaths& paths() const { return paths_; }
  [[nodiscard]] const std::string& app_version() const { return app_version_; }
  // The plugin's log file as a sink.
  [[nodiscard]] LogSink sink(std::string_view id) const;
  [[nodiscard]] std::chrono::seconds handshake_limit() const { return handshake_limit_; }
  [[nodiscard]] const quarn_core::Clock& clock() const { return clock_; }
  // Held by the apply of plugin plans, from before a stop until after the reload.
  quarn_core::AsyncMutex& change_lock() const { return change_lock_; }

  [[nodiscard]] const quarn_core::WaitTimer& timer() const { return timer_; }

  // Blocking when a setting is given. Adds the record, or replaces the one of that id.
  void install(InstalledPlugin plugin);
  // Blocking. Stores only the enabled setting of a plugin with a record
  // (nothing is started or stopped); false when none or on a write failure.
  bool store_enabled(std::string_view plugin_id, bool enabled);

  // Writes the setting, then: enabling clears the back-off (the next pass
  // starts the plugin); disabling stops its service and program. An unknown
  // id is not_found; a failed write is returned and nothing else happens.
  [[nodiscard]] quarn_core::Async<quarn_core::Status> set_enabled(std::string_view plugin_id,
                                                                  bool enabled) const;
  // Stops the plugin's service, then its program (standard input closed,
  // SIGTERM, SIGKILL, within 3 s); clears `pid` and `started_at`. The
  // failure counters and the back-off stay. Nothing for an unknown id.
  [[nodiscard]] quarn_core::Async<void> stop(std::string_view plugin_id) const;
  // Ends supervision and stops every service and program at once: standard
  // input closed and SIGTERM to all, one shared wait of at most 2 s, then
  // SIGKILL to what remains. Later passes and
  // starts do nothing.
  [[nodiscard]] quarn_core::Async<void> shutdown() const;
  [[nodiscard]] bool shutting_down() const { return shutting_down_.load(); }
  // Called by shutdown() to end the supervisor task (set by its spawner).
  void on_shutdown(std::function<void()> abort_supervisor) const;

  // Blocking (the settings check, the service starts, log lines). One pass of
  // the supervisor: for each enabled record with a manifest, its service
  // step, then its program: an exit is noticed and a due start handed to
  // `spawn`. Never waits for a connection lock.
  void supervise(const TaskSpawner& spawn) const;
  // The start of one program, under the change lock and its connection lock;
  // nothing when the host no longer holds this record, when the slot is filled
  // meanwhile or while a failure's back-off runs. The outcome goes into the
  // record and the log.
  [[nodiscard]] quarn_core::Async<void> start_plugin(std::shared_ptr<PluginRt> rt) const;

  // Loop: records.
  [[nodiscard]] std::shared_ptr<PluginRt> rt(std::string_view id) const;
  [[nodiscard]] std::vector<std::shared_ptr<PluginRt>> all_rts() const;  // id order
  [[nodiscard]] bool is_installed(std::string_view id) const;
  // Blocking. Replaces the record with a new one read from its folder, or
  // drops it when the folder is gone; the old record stays usable for holders.
  void reload_one(std::string_view id);

  // Loop: the stored setting, or the default (enabled) without an entry.
  [[nodiscard]] store::PluginSetting setting_of(std::string_view id) const;
  // Blocking (each reads the previous installation's manifest).
  [[nodiscard]] std::optional<PluginInfo> info(std::string_view id) const;
  [[nodiscard]] std::vector<PluginInfo> list() const;
  [[nodiscard]] PluginInfo make_info(const PluginRt& rt, const store::Settings& settings) const;

  // Loop. "http://{host}:{port}/api" for a plugin on this computer; none
  // while no address is bound.
  [[nodiscard]] std::optional<std::string> api_base() const;

  // Loop: the shown tools lent by plugins with a manifest that are enabled, in
  // id order, each plugin's in its order. Prepared once per change of a
  // record, its shown tools or the settings, and shared.
  [[nodiscard]] ToolLoans lent_tools() const;
  [[nodiscard]] bool is_lent(std::string_view plugin_id, std::string_view tool) const;
  // Blocking. True lends, false withdraws, none returns to the default.
  [[nodiscard]] quarn_core::Status set_tool_lent(std::string_view id, std::string_view tool,
                                                 std::optional<bool> lent);
  // Loop: what enabled plugins with a manifest offer, in id order.
  [[nodiscard]] std::vector<AskItem> ask_items() const;
  [[nodiscard]] std::vector<EnabledDriver> enabled_drivers() const;
  [[nodiscard]] std::optional<NamedDriver> driver_spec(std::string_view plugin_id) const;

  // Blocking (the log line). One more consecutive failure: back-off, state,
  // the text; then "[本体] {}；{} 秒后重试" in the plugin's log.
  void record_failure(const PluginRt& rt, std::string_view message) const;
  // Blocking. A running program has gone: a run of kHealthyRun or more
  // clears the failures first; one more restart; then record_failure.
  void on_exit(const PluginRt& rt, std::string_view message) const;

  // Blocking: compares the settings file with the copy now, if a check is due.
  void check_settings() const;

  // Calls one tool of the plugin and waits at most `timeout` (on a timer of
  // the caller's executor) for its result. Refuses, without reaching the
  // plugin or waiting for its connection lock, a tool whose name looks like a
  // device write, an id not installed, a broken plugin, a tool an own-form
  // manifest does not declare and a disabled plugin. Under the connection
  // lock: an exited program is noticed; a plugin without a program waiting
  // out its back-off is refused, else started and handshaken on demand. A
  // program's result is capped; its transport failure or overrun kills it and
  // schedules the restart. A stand-in connection's answers, its time-out
  // ("调用 {} 超时（{} 毫秒）") included, are handed on as they are. The ids and
  // arguments are taken before this returns.
  [[nodiscard]] quarn_core::Async<ToolResult> call_tool_timeout(
      std::string_view plugin_id, std::string_view tool, quarn_core::json::Value arguments,
      std::chrono::milliseconds timeout) const;
  static constexpr std::chrono::milliseconds kDefaultCallTimeout{10'000};
  [[nodiscard]] quarn_core::Async<ToolResult> call_tool(std::string_view plugin_id,
                                                        std::string_view tool,
                                                        quarn_core::json::Value arguments) const {
    return call_tool_timeout(plugin_id, tool, std::move(arguments), kDefaultCallTimeout);
  }

 private:
  [[nodiscard]] std::shared_ptr<const store::Settings> settings_now() const;

  store::PluginPaths paths_;
  std::string app_version_;
  std::shared_ptr<const quarn_core::net::BoundAddress> listen_addr_;
  const quarn_core::Clock& clock_;
  std::chrono::seconds handshake_limit_;
  const quarn_core::WaitTimer& timer_;
  std::shared_ptr<SettingsCopy> settings_;
  mutable std::atomic<bool> shutting_down_{false};
  mutable std::mutex abort_mutex_;
  mutable std::function<void()> abort_supervisor_;
  mutable quarn_core::AsyncMutex change_lock_;
  mutable LoanCache loans_;
  mutable PrevVersions prev_versions_;

  mutable std::mutex map_mutex_;  // held only for a look-up, a snapshot or a swap
  std::map<std::string, std::shared_ptr<PluginRt>, std::less<>> plugins_;
};

// min(2^(n-1), 60) seconds after the n-th failure; 0 once the count wrapped.
[[nodiscard]] std::chrono::seconds back_off(std::uint32_t failures);

}  // namespace quarn_plugins::host
