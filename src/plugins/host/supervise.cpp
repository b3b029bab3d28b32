// The supervisor pass, the start it decides, enabling and disabling, the
// stop of one plugin and the host's shutdown.

#include <signal.h>

#include <fmt/format.h>

#include <utility>

#include "core/async/run_blocking.hpp"
#include "plugins/host/plugin_supervisor.hpp"
#include "plugins/host/program_start.hpp"
#include "plugins/host/service.hpp"
#include "plugins/store/plugin_log.hpp"

namespace quarn_plugins::host {
namespace {

using quarn_core::Async;
using quarn_core::ErrorKind;

// The gentle stop of a program, so it can finish what it writes in its own
// folder: its standard input closes, and a program that does not end on
// that gets SIGTERM shortly after (a signal that meets the end of input can
// be lost in an interpreter's read); SIGKILL once the two waits are over.
constexpr std::chrono::milliseconds kInputEndWait{250};
constexpr std::chrono::milliseconds kProgramTermWait{1750};
constexpr std::chrono::milliseconds kProgramKillWait{1000};
// The shutdown's waits, shared by every process.
constexpr std::chrono::milliseconds kShutdownTermWait{1750};

bool connection_gone(ToolConnection& conn) { return conn.exited().has_value(); }

}  // namespace

void PluginSupervisor::supervise(const TaskSpawner& spawn) {
  if (shutting_down()) return;
  records_.check_settings();
  const std::shared_ptr<const store::Settings> settings = records_.settings();
  for (const auto& record : records_.all_rts()) {
    if (!store::enabled_in(*settings, record->id())) continue;
    const auto& m = record->manifest();
    if (!m) continue;
    service_step(env_, *this, *record, spawn);
    if (!m->run) continue;
    auto guard = record->connection_lock().try_lock();
    if (!guard) continue;  // a start, a call or a stop holds it: a later pass looks
    std::shared_ptr<ToolConnection>& slot = record->connection();
    if (slot) {
      if (!slot->has_process()) continue;
      const std::optional<std::string> ended = slot->exited();
      if (!ended) continue;
      slot.reset();
      guard.reset();
      on_exit(*record, fmt::format("插件进程退出（{}）", *ended));
      continue;
    }
    const auto retry_at = record->with_state([](const RtState& s) { return s.retry_at; });
    guard.reset();
    if (!retry_at || env_.clock().monotonic() >= *retry_at) spawn(start_plugin(record));
  }
}

Async<void> PluginSupervisor::start_plugin(std::shared_ptr<PluginRt> record) {
  // Under the change lock, as install, upgrade, rollback and uninstall: a start
  // never runs while a change moves the plugin's folder, and a record that a
  // change replaced or removed meanwhile is not started.
  auto change = co_await records_.change_lock().lock();
  if (records_.rt(record->id()) != record) co_return;
  auto guard = co_await record->connection_lock().lock();
  if (record->connection() || !record->manifest() || !record->manifest()->run || shutting_down())
    co_return;
  // Each pass that found the record idle while a change held the lock handed
  // out a start: the first one's failure puts the rest off until its back-off ends.
  const auto retry_at = record->with_state([](const RtState& s) { return s.retry_at; });
  if (retry_at && env_.clock().monotonic() < *retry_at) co_return;
  // A copy: the guard holds the record's lock, so the record must outlive it
  // even when an uninstall drops the host's own reference meanwhile.
  (void)co_await launch_program(env_, records_, *this, record);
}

Async<quarn_core::Status> PluginSupervisor::set_enabled(std::string_view plugin_id, bool enabled) {
  const std::string id(plugin_id);
  if (!records_.is_installed(id))
    co_return quarn_core::fail(ErrorKind::not_found, fmt::format("没有装插件「{}」", id));
  auto wrote = co_await quarn_core::run_blocking([&] {
    return records_.update_settings([&](store::Settings& s) { s.plugins[id].enabled = enabled; });
  });
  if (!wrote) co_return wrote;
  if (enabled) {
    if (const auto record = records_.rt(id)) {
      const bool program = record->manifest() && record->manifest()->run;
      record->with_state([&](RtState& s) {
        s.failures = 0;
        s.retry_at.reset();
        if (program) s.state = PluginState::stopped;
      });
    }
    co_await quarn_core::run_blocking(
        [&] { store::append_log(env_.paths(), id, "[本体] 已启用"); });
  } else {
    co_await stop(id);
    co_await quarn_core::run_blocking(
        [&] { store::append_log(env_.paths(), id, "[本体] 已停用"); });
  }
  co_return quarn_core::Status{};
}

Async<void> PluginSupervisor::stop(std::string_view plugin_id) {
  const std::shared_ptr<PluginRt> record = records_.rt(plugin_id);
  if (!record) co_return;
  co_await stop_service(env_, *record);
  auto guard = co_await record->connection_lock().lock();
  std::shared_ptr<ToolConnection> conn = std::move(record->connection());
  record->connection().reset();
  if (conn) {
    if (conn->has_process() && !connection_gone(*conn)) {
      const auto gone = [&conn] { return connection_gone(*conn); };
      conn->close_input();
      if (!co_await gone_within(gone, kInputEndWait, env_.timer())) {
        conn->terminate();
        if (!co_await gone_within(gone, kProgramTermWait, env_.timer())) {
          conn->kill();
          (void)co_await gone_within(gone, kProgramKillWait, env_.timer());
        }
      }
    }
    co_await quarn_core::run_blocking(
        [&] { store::append_log(env_.paths(), record->id(), "[本体] 已停止"); });
    conn.reset();
  }
  record->with_state([](RtState& s) {
    s.pid.reset();
    s.started_at.reset();
  });
}

void PluginSupervisor::on_shutdown(std::function<void()> abort_supervisor) {
  const std::lock_guard lock(abort_mutex_);
  abort_supervisor_ = std::move(abort_supervisor);
}

Async<void> PluginSupervisor::shutdown() {
  shutting_down_ = true;
  {
    const std::lock_guard lock(abort_mutex_);
    if (abort_supervisor_) std::exchange(abort_supervisor_, {})();
  }
  std::vector<std::shared_ptr<ServiceProcess>> services;
  std::vector<std::shared_ptr<ToolConnection>> programs;
  // Programs whose lock a call or a start still holds: reached by their group.
  std::vector<pid_t> held;
  for (const auto& record : records_.all_rts()) {
    {
      const std::lock_guard slot_lock(record->service_slot_lock());
      if (auto& svc = record->service_child()) services.push_back(std::exchange(svc, nullptr));
    }
    if (auto guard = record->connection_lock().try_lock()) {
      if (auto& conn = record->connection(); conn && conn->has_process())
        programs.push_back(std::exchange(conn, nullptr));
    } else if (const auto pid = record->state().pid) {
      held.push_back(static_cast<pid_t>(*pid));
    }
  }
  if (services.empty() && programs.empty() && held.empty()) co_return;
  const auto all_gone = [&] {
    bool gone = true;
    for (const auto& svc : services) gone = child_gone(svc->handle) && gone;
    for (const auto& conn : programs) gone = connection_gone(*conn) && gone;
    return gone;
  };
  for (const auto& svc : services) {
    svc->close_input();
    svc->handle.terminate();
  }
  for (const auto& conn : programs) conn->close_input();
  if (!co_await gone_within(all_gone, kInputEndWait, env_.timer()) || !held.empty()) {
    for (const auto& conn : programs) conn->terminate();
    for (const pid_t pid : held) (void)::kill(-pid, SIGTERM);
    (void)co_await gone_within(all_gone, kShutdownTermWait, env_.timer());
  }
  for (const auto& svc : services) svc->handle.kill();
  for (const auto& conn : programs) conn->kill();
  for (const pid_t pid : held) (void)::kill(-pid, SIGKILL);
  for (const auto& record : records_.all_rts())
    record->with_state([](RtState& s) {
      s.pid.reset();
      s.started_at.reset();
    });
}

}  // namespace quarn_plugins::host
