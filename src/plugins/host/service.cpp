/*
 * Starts, watches and stops one background child process per plugin record. service_step makes at
 * most one move a pass: it notes an exit and sets the back-off, or it starts the child through
 * start_service, which fills the slot and hands the output pipes to pump_service_output. The slot
 * lock is taken before the lock of the service state. stop_service takes the process out of the
 * slot under that lock and waits for its end without it.
 */
#include "plugins/host/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "plugins/host/pipe_lines.hpp"
#include "plugins/host/plugin_conn.hpp"
#include "plugins/manifest/validate.hpp"
#include "plugins/store/plugin_log.hpp"

namespace quarn_plugins::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quarn_core::Async;

// The step of gone_within, so a limit is met in whole steps of 10 ms.
constexpr std::chrono::milliseconds kPollEvery{10};

struct Program {
  std::string path;
  bool bundled = false;
};

// A bundled command is joined to the plugin folder, so `bin\tool` becomes `<dir>/bin/tool`;
// without the replacement POSIX would take it for one file name. Other commands stay as written
// and are found through the search path.
Program resolve(const std::string& command, const fs::path& dir) {
  if (!manifest::command_is_bundled(command, dir)) return {command, false};
  std::string slashed = command;
  std::ranges::replace(slashed, '\\', '/');
  return {(dir / slashed).string(), true};
}

// Under both service locks, held by the caller.
void start_service(const HostEnv& env, PluginRt& rt, const manifest::TsService& service,
                   ServiceRt& svc, const TaskSpawner& spawn) {
  const LogSink sink = env.sink(rt.id());
  const std::string command(quarn_core::text::trim(service.command));
  const Program program = resolve(command, rt.dir());
  // Leaves the slot empty and sets retry_at, which keeps service_step from trying again on the
  // very next pass.
  const auto fail_start = [&](std::string text) {
    svc.failures += 1;  // unsigned: wraps
    const std::chrono::seconds wait = back_off(svc.failures);
    svc.retry_at = env.clock().monotonic() + wait;
    svc.last_error = text;
    store::append_log(env.paths(), rt.id(),
                      fmt::format("[本体] 后台服务启动失败：{}；{} 秒后重试", text, wait.count()));
  };
  const fs::path state_dir = rt.dir() / "state";
  std::error_code ec;
  // A folder that is already there leaves `ec` clear, so a restart passes; a missing parent is an
  // error.
  fs::create_directory(state_dir, ec);  // never the plugin folder itself
  if (ec) return fail_start(ec.message());
  std::vector<std::string> argv{program.path};
  argv.insert(argv.end(), service.args.begin(), service.args.end());
  auto child = quarn_platform::spawn_in_group(
      argv,
      {.search_path = !program.bundled,
       .stdin_pipe = true,
       .cwd = rt.dir(),
       .env = service_environment(process_environment(), rt.id(), rt.dir(), env.app_version()),
       .through_launcher = true});
  if (!child)
    return fail_start(
        fmt::format("启动后台服务失败（{}）：{}", program.path, child.error().message()));
  // Both pipes need a reader, or a child that fills one would block in its write. A negative
  // descriptor means there is no pipe to read.
  for (const int fd : {child->out, child->err})
    if (fd >= 0) spawn(pump_service_output(fd, sink));
  const pid_t pid = child->pid;
  // Checked before the cast: -1 would turn into 4294967295.
  svc.pid = pid > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)) : std::nullopt;
  svc.started_at = env.clock().monotonic();
  // `failures` keeps its count here. A long enough run or a stop clears it, so a service that
  // starts and dies at once still counts up.
  svc.retry_at.reset();
  svc.last_error.reset();
  store::append_log(env.paths(), rt.id(),
                    fmt::format("[本体] 后台服务已启动（pid {}）", std::max(pid, 0)));
  rt.service_child() = std::make_shared<ServiceProcess>(*child);
}

}  // namespace

void ServiceProcess::close_input() {
  // The -1 set afterwards makes a second call harmless: the destructor calls this again after
  // stop_service, when the number may already belong to another descriptor.
  if (in >= 0) ::close(in);
  in = -1;
}

bool child_gone(quarn_platform::ChildHandle& child) {
  auto status = child.try_wait();
  return !status || status->has_value();
}

// Counts its own waits, not clock time, and asks once more after the last one. A limit of 25 ms
// asks at 0, 10, 20 and 30 ms, then gives up; a limit of zero asks once.
Async<bool> gone_within(std::function<bool()> has_exited, std::chrono::milliseconds limit,
                        const quarn_core::WaitTimer& timer) {
  for (std::chrono::milliseconds waited{0};; waited += kPollEvery) {
    if (has_exited()) co_return true;
    if (waited >= limit) co_return false;
    co_await timer.wait(kPollEvery);
  }
}

std::vector<std::string> service_environment(const std::vector<std::string>& inherited,
                                             const std::string& id, const fs::path& dir,
                                             const std::string& app_version) {
  std::map<std::string, std::string> vars;
  for (const std::string& entry : inherited) {
    // Split at the first '=': "A=b=c" gives A the value "b=c". Entries with no '=' or an empty
    // name are dropped, and the last of two equal names wins.
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["QUARN_PLUGIN_ID"] = id;
  vars["QUARN_PLUGIN_DIR"] = dir.string();
  vars["QUARN_PLUGIN_STATE"] = (dir / "state").string();
  vars["QUARN_APP_VERSION"] = app_version;
  vars["PYTHONIOENCODING"] = "utf-8";
  // Python otherwise buffers output to a pipe in blocks, and lines would reach the log late.
  vars["PYTHONUNBUFFERED"] = "1";
  vars.erase("QUARN_API_BASE");
  vars.erase("QUARN_DATA_ACCESS");
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

void service_step(const HostEnv& env, const PluginSupervisor& supervisor, PluginRt& rt,
                  const TaskSpawner& spawn) {
  const auto& m = rt.manifest();
  if (!m || !m->compat || !m->compat->service || !m->compat->service->autostart || rt.problem())
    return;
  // Held through a whole start, so a stop that arrives meanwhile waits and then finds the new
  // child in the slot.
  const std::lock_guard slot_lock(rt.service_slot_lock());
  std::shared_ptr<ServiceProcess>& slot = rt.service_child();
  if (slot) {
    auto status = slot->handle.try_wait();
    // An error of the question leaves the service in place here, unlike in child_gone.
    if (!status || !*status) return;
    slot.reset();
    const std::string how = quarn_platform::exit_status_text(**status);
    const auto now = env.clock().monotonic();
    const std::chrono::seconds wait = rt.with_service([&](ServiceRt& svc) {
      // After a healthy run the count begins again: 4 earlier failures become 1, where a short run
      // makes them 5.
      if (svc.started_at && now - *svc.started_at >= PluginSupervisor::kHealthyRun)
        svc.failures = 0;
      svc.failures += 1;
      svc.restarts += 1;
      const std::chrono::seconds w = back_off(svc.failures);
      svc.retry_at = now + w;
      svc.pid.reset();
      svc.started_at.reset();
      svc.last_error = fmt::format("后台服务退出（{}）", how);
      return w;
    });
    store::append_log(env.paths(), rt.id(),
                      fmt::format("[本体] 后台服务退出（{}），{} 秒后重启", how, wait.count()));
    return;
  }
  // Asked under the slot lock. shutdown() sets its flag before it empties the slots, so a start is
  // either collected there or not made.
  if (supervisor.shutting_down()) return;
  rt.with_service([&](ServiceRt& svc) {
    if (svc.retry_at && env.clock().monotonic() < *svc.retry_at) return;
    start_service(env, rt, *m->compat->service, svc, spawn);
  });
}

Async<void> stop_service(const HostEnv& env, PluginRt& rt) {
  std::shared_ptr<ServiceProcess> running;
  {
    // Released before the first co_await: the coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    const std::lock_guard slot_lock(rt.service_slot_lock());
    running = std::move(rt.service_child());
    rt.service_child().reset();
  }
  if (running) {
    running->close_input();
    if (!child_gone(running->handle)) {
      running->handle.terminate();
      const auto gone = [&running] { return child_gone(running->handle); };
      if (!co_await gone_within(gone, kServiceTermWait, env.timer())) {
        running->handle.kill();
        (void)co_await gone_within(gone, kServiceKillWait, env.timer());
      }
    }
    co_await quarn_core::run_blocking(
        [&] { store::append_log(env.paths(), rt.id(), "[本体] 后台服务已停止"); });
    running.reset();
  }
  // Also done when nothing ran: a service waiting out its back-off has an empty slot, and clearing
  // retry_at lets the next enable start it without delay.
  rt.with_service([](ServiceRt& svc) {
    svc.pid.reset();
    svc.started_at.reset();
    svc.retry_at.reset();
    svc.failures = 0;
  });
}

Async<void> pump_service_output(int fd, LogSink sink) {
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  PipeLines lines(kServiceLineCap);
  for (;;) {
    auto read = co_await lines.next(pipe);
    // A read error ends the copy just as the end of the stream does; `pipe` closes the descriptor
    // on return.
    if (!read || std::holds_alternative<PipeEnded>(*read)) co_return;
    if (const auto* too_long = std::get_if<PipeLineTooLong>(&*read)) {
      co_await log_line(sink, fmt::format("[服务] 超长一行 {} 字节，已略", too_long->length));
    } else {
      co_await log_line(sink, "[服务] " + quarn_core::text::to_utf8_lossy(std::get<PipeLine>(*read).bytes));
    }
  }
}

}  // namespace quarn_plugins::host
