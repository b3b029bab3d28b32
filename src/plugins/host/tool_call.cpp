// The tool call of the host: the refusals it can tell from its records, then
// under the plugin's connection lock the start on demand, and the call raced
// against the time-out, with the restart after a failure.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "plugins/host/cap_output.hpp"
#include "plugins/host/handshake.hpp"
#include "plugins/host/plugin_conn.hpp"
#include "plugins/host/process_tools.hpp"
#include "plugins/host/program_start.hpp"
#include "plugins/host/tool_caller.hpp"
#include "plugins/host/tool_lender.hpp"
#include "plugins/manifest/validate.hpp"

namespace quarn_plugins::host {
namespace {

namespace asio = boost::asio;
namespace json = quarn_core::json;
using quarn_core::Async;
using quarn_core::ErrorKind;
using Strand = asio::strand<asio::any_io_executor>;

// One call against its time-out. Touched only on the strand of the race, so
// the answer and the timer's wait never meet on two threads.
struct Race {
  // Bound to the strand, so the wait's completion runs there as well.
  explicit Race(const Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  std::optional<ToolResult> answer;
};

// Runs the call to its end, also when the wait has given up by then; nobody
// reads an answer stored after that.
Async<void> answer_into(std::shared_ptr<Race> race, std::shared_ptr<ToolConnection> tools,
                        std::string tool, json::Value arguments,
                        std::chrono::milliseconds timeout) {
  ToolResult answer = co_await tools->call_tool(std::move(tool), std::move(arguments), timeout);
  race->answer = std::move(answer);
  race->timer.cancel();
}

// On the strand: the first of the answer and the timer wins; an answer that
// is in when the timer fires still counts. None: the timer won.
Async<std::optional<ToolResult>> race_call(Strand strand, std::shared_ptr<ToolConnection> tools, std::string tool,
                            json::Value arguments, std::chrono::milliseconds timeout) {
  // Shared, because after a time-out answer_into is still running and stores its answer here when
  // race_call has long returned.
  auto race = std::make_shared<Race>(strand);
  // Set before the spawn, so time the call spends inline counts against the limit.
  race->timer.expires_after(timeout);
  // The spawn may run the call inline, up to its first wait or to its end.
  asio::co_spawn(strand, answer_into(race, std::move(tools), tool, std::move(arguments), timeout),
                 asio::detached);
  // If the call ended inline, its cancel found no wait to end, and a wait begun now would last the
  // whole time-out. as_tuple turns the cancel into a value instead of an exception.
  if (!race->answer) co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(race->answer);
}

// None: the time-out passed first.
Async<std::optional<ToolResult>> bounded_call(std::shared_ptr<ToolConnection> tools, std::string tool,
                               json::Value arguments, std::chrono::milliseconds timeout) {
  // Each call gets a strand of its own, so calls to different plugins do not hold each other up;
  // the caller resumes on its own executor.
  const Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, race_call(strand, std::move(tools), std::move(tool), std::move(arguments), timeout),
      asio::use_awaitable);
}

// Lets call_tool_timeout, which is no coroutine itself, return a refusal as an awaitable. The text
// is taken by value and lives in this frame.
Async<ToolResult> refused(ErrorKind kind, std::string text) {
  co_return quarn_core::fail(kind, std::move(text));
}

// A start's handshake against its limit, on a strand like the call's race.
struct HandshakeRace {
  explicit HandshakeRace(const Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  std::optional<quarn_core::Result<HandshakeReply>> answer;
};

Async<void> handshake_into(std::shared_ptr<HandshakeRace> race, std::shared_ptr<PluginConn> conn,
                           LogSink sink, std::string version) {
  // `*conn` stays valid after the limit has passed, since this frame holds its own reference to
  // the connection.
  auto reply = co_await handshake(*conn, std::move(sink), std::move(version));
  race->answer = std::move(reply);
  race->timer.cancel();
}

// Three outcomes in two layers: empty when the limit passed first, an error when the handshake
// failed, else the reply. The order of expiry, spawn and check matters as in race_call.
Async<std::optional<quarn_core::Result<HandshakeReply>>> handshake_race(
    Strand strand, std::shared_ptr<PluginConn> conn, LogSink sink, std::string version,
    std::chrono::seconds limit) {
  auto race = std::make_shared<HandshakeRace>(strand);
  race->timer.expires_after(limit);
  asio::co_spawn(strand, handshake_into(race, std::move(conn), std::move(sink), std::move(version)),
                 asio::detached);
  if (!race->answer) co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(race->answer);
}

// None: the limit passed first.
Async<std::optional<quarn_core::Result<HandshakeReply>>> bounded_handshake(
    std::shared_ptr<PluginConn> conn, LogSink sink, std::string version,
    std::chrono::seconds limit) {
  const Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, handshake_race(strand, std::move(conn), std::move(sink), std::move(version), limit),
      asio::use_awaitable);
}

// Cuts to whole seconds but never says zero: 2.9 s gives "2" and 0.4 s gives "1".
std::string whole_seconds_left(std::chrono::steady_clock::duration left) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return std::to_string(std::max<std::int64_t>(seconds, 1));
}

}  // namespace

// Starts the program of a plugin whose slot is empty, under its connection lock.
Async<quarn_core::Status> launch_program(const HostEnv& env, PluginRecords& records,
                                         PluginSupervisor& supervisor,
                                         std::shared_ptr<PluginRt> record) {
  // The caller has made sure that there is a manifest. `record` is held by value, which keeps this
  // reference good across the waits.
  const manifest::Manifest& m = *record->manifest();
  LogSink sink = env.sink(record->id());
  SpawnEnv spawn_env{.state_dir = record->dir() / "state",
                     .data_access = records.setting_of(record->id()).data_access,
                     .app_version = env.app_version(),
                     .api_base = env.api_base()};
  co_await log_line(sink, fmt::format("[本体] 启动 {} {}", record->id(), m.version));
  auto spawned = co_await spawn_conn(record->id(), record->dir(), m, std::move(spawn_env), sink);
  if (!spawned) {
    std::string text = spawned.error().joined();
    // record_failure runs on the blocking pool and is awaited, so `text` may be lent to it by
    // reference and moved into the error afterwards.
    co_await quarn_core::run_blocking([&] { supervisor.record_failure(*record, text); });
    co_return quarn_core::fail(spawned.error().kind(), std::move(text));
  }
  auto conn = std::make_shared<PluginConn>(std::move(*spawned));
  auto opened = co_await bounded_handshake(conn, sink, env.app_version(), env.handshake_limit());
  if (!opened || !*opened) {
    // Dropping our reference is not enough: after a time-out handshake_into still holds the
    // connection, so the program is killed explicitly.
    conn->kill();
    conn.reset();
    const std::string text = opened ? (*opened).error().joined()
                                    : fmt::format("握手超时（{} 秒没回 initialize / tools/list）",
                                                  env.handshake_limit().count());
    // The time-out text already names the handshake; an error from the program gets the prefix in
    // the record, while the caller receives the bare text.
    const std::string recorded = opened ? "握手失败：" + text : text;
    co_await quarn_core::run_blocking([&] { supervisor.record_failure(*record, recorded); });
    co_return quarn_core::fail(ErrorKind::upstream, text);
  }
  // The shutdown cannot take this connection: the start holds the lock, and neither the slot nor
  // the pid is filled in yet. So the start ends its own program.
  if (supervisor.shutting_down()) {
    conn->kill();
    co_return quarn_core::fail(ErrorKind::unavailable, "服务正在退出");
  }
  FilteredTools filtered = filter_tools(m, (**opened).tools);
  for (const std::string& warning : filtered.warnings)
    co_await log_line(sink, fmt::format("[本体] {}", warning));
  // Read now, because `*conn` is moved into ProcessTools below.
  const pid_t pid = conn->pid();
  const auto started = env.clock().monotonic();
  // One hold of the state lock, so a reader never sees the new tools beside the old pid.
  record->with_state([&](RtState& s) {
    s.state = PluginState::running;
    s.tools = std::move(filtered.shown);
    s.warnings = std::move(filtered.warnings);
    s.pid = pid > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)) : std::nullopt;
    s.retry_at.reset();
    s.started_at = started;
  });
  // `slot` in call_connected refers to this same field, so the caller sees the new connection
  // without fetching it again.
  record->connection() = std::make_shared<ProcessTools>(std::move(*conn), sink);
  co_await log_line(sink, fmt::format("[本体] 已就绪（pid {}）", std::max(pid, 0)));
  co_return quarn_core::Status{};
}

namespace {

// Starts the program for a waiting call unless its back-off is still running; then the call is
// refused with the time left and the last error. The connection lock is held by the caller.
Async<ToolResult> start_on_demand(const HostEnv& env, PluginRecords& records,
                                  PluginSupervisor& supervisor, std::shared_ptr<PluginRt> record,
                                  std::string name) {
  const auto now = env.clock().monotonic();
  // Both are copied in one hold of the lock, so the error belongs to the retry time shown with it.
  const auto [retry_at, last_error] = record->with_state([](RtState& s) {
    return std::pair{s.retry_at, s.last_error.value_or("")};
  });
  if (retry_at && *retry_at > now)
    co_return quarn_core::fail(
        ErrorKind::upstream,
        fmt::format("插件「{}」正在故障恢复，{} 秒后自动重试（最近错误：{}）", name,
                    whole_seconds_left(*retry_at - now), last_error));
  auto started = co_await launch_program(env, records, supervisor, std::move(record));
  if (!started)
    co_return quarn_core::fail(started.error().kind(),
                               fmt::format("插件「{}」启动失败：{}", name, started.error().message()));
  // A null value that only means "no error"; call_connected does not read it.
  co_return json::Value(nullptr);
}

// Looks in the filtered list, so a hidden tool is not found. An entry that is no object, or has no
// string under "name", matches nothing.
bool shows_tool(const PluginRt& record, std::string_view tool) {
  return record.with_state([&](const RtState& s) {
    return std::ranges::any_of(s.tools, [&](const json::Value& t) {
      const json::Object* o = t.if_object();
      const json::Value* n = o != nullptr ? o->find("name") : nullptr;
      return n != nullptr && n->is_string() && n->as_string() == tool;
    });
  });
}

// Brings the plugin to a usable connection, makes the call and decides what becomes of the
// program. An exited program is cleared first, then an empty slot is filled by a start, then the
// tool is checked, then the call runs. For a program the connection lock is held until the answer
// or the time-out, so its calls run one after another.
Async<ToolResult> call_connected(const HostEnv& env, PluginRecords& records,
                                 PluginSupervisor& supervisor, std::shared_ptr<PluginRt> record,
                                 std::string name, std::string tool, json::Value arguments,
                                 std::chrono::milliseconds timeout) {
  auto guard = co_await record->connection_lock().lock();
  std::shared_ptr<ToolConnection>& slot = record->connection();
  if (slot && slot->has_process()) {
    // A program may have ended since the last call. on_exit is awaited before start_on_demand
    // reads the retry time, so a back-off set there already counts for this call.
    if (auto ended = slot->exited()) {
      slot.reset();
      const std::string text = fmt::format("插件进程退出（{}）", *ended);
      co_await quarn_core::run_blocking([&] { supervisor.on_exit(*record, text); });
    }
  }
  if (!slot && record->manifest()->run) {
    auto started = co_await start_on_demand(env, records, supervisor, record, name);
    if (!started) co_return std::unexpected(std::move(started.error()));
  }
  // Reached when the manifest names no program to run and nothing else has filled the slot.
  if (!slot)
    co_return quarn_core::fail(
        ErrorKind::upstream, fmt::format("插件「{}」启动失败：{}", name, "没有可启动的插件进程"));
  // call_tool_timeout lets these plugins past its check of declared tools, because their list is
  // known only once the program has reported it. The `ui_tool` may be called even when the filter
  // hides it.
  if (record->foreign()) {
    const auto& ui_tool = record->manifest()->compat->ui_tool;
    if ((!ui_tool || *ui_tool != tool) && !shows_tool(*record, tool))
      co_return quarn_core::fail(ErrorKind::not_found,
                                 fmt::format("插件「{}」没有工具「{}」（或被隐藏了）", name, tool));
  }
  // A reference of our own: the connection outlives the slot being emptied, here or by a stop.
  std::shared_ptr<ToolConnection> tools = slot;
  if (!tools->has_process()) {
    // A stand-in: its answers are already worded, and it has nothing to restart.
    guard.release();
    // The lock is already released, so calls to such a connection may overlap.
    auto answer = co_await bounded_call(std::move(tools), tool, std::move(arguments), timeout);
    co_return answer ? std::move(*answer)
                     : quarn_core::fail(ErrorKind::upstream,
                                        fmt::format("调用 {} 超时（{} 毫秒）", tool, timeout.count()));
  }
  // `tools` is copied in, not moved, as it is still needed below to ask in_step and to kill.
  auto answer = co_await bounded_call(tools, tool, std::move(arguments), timeout);
  if (answer && *answer) co_return cap_output(std::move(**answer));
  // The plugin answered with an error of its own: it keeps running.
  if (answer && tools->in_step()) co_return std::move(*answer);
  // Reached on a time-out, or on an error that left the connection out of step. The slot is
  // emptied under the lock, so the next call meets no half-finished exchange. The kill is explicit
  // because a call that timed out still holds the connection.
  slot.reset();
  tools->kill();
  tools.reset();
  guard.release();
  // An answer here is an error; no answer means the time-out. Both go through on_exit, but the
  // recorded text names the tool where the caller's names the plugin.
  if (answer) {
    const std::string text = (*answer).error().joined();
    const std::string exit_text = fmt::format("调用 {} 时出错：{}", tool, text);
    co_await quarn_core::run_blocking([&] { supervisor.on_exit(*record, exit_text); });
    co_return quarn_core::fail(ErrorKind::upstream,
                               fmt::format("插件「{}」调用失败：{}（已安排自动重启）", name, text));
  }
  const std::string text = fmt::format("调用 {} 超时（{} 毫秒）", tool, timeout.count());
  co_await quarn_core::run_blocking([&] { supervisor.on_exit(*record, text); });
  co_return quarn_core::fail(ErrorKind::upstream, fmt::format("插件「{}」{}，已重启插件", name, text));
}

}  // namespace

// Not a coroutine: the checks run during the call itself, while the string views are surely valid.
// The name check comes before the lookup, so a tool that reads like a device write is forbidden
// even for a plugin that is not installed.
Async<ToolResult> ToolCaller::call_tool_timeout(std::string_view plugin_id, std::string_view tool,
                                                json::Value arguments,
                                                std::chrono::milliseconds timeout) {
  // Whatever a manifest placed by hand declares.
  if (manifest::looks_like_device_write(tool))
    return refused(ErrorKind::forbidden,
                   fmt::format("工具「{}」看起来是往设备写值，插件不允许（架构决策 D02 只读）", tool));
  std::shared_ptr<PluginRt> record = records_.rt(plugin_id);
  if (!record) return refused(ErrorKind::not_found, fmt::format("没有装插件「{}」", plugin_id));
  const auto& m = record->manifest();
  if (!m) return refused(ErrorKind::internal, fmt::format("插件「{}」说明书损坏", plugin_id));
  // For a `foreign` record the tool is checked later, in call_connected.
  if (!record->foreign() && std::ranges::find(m->tools, tool) == m->tools.end())
    return refused(ErrorKind::not_found,
                   fmt::format("插件「{}」没有声明工具「{}」", m->name, tool));
  if (!records_.setting_of(plugin_id).enabled)
    return refused(ErrorKind::unavailable, fmt::format("插件「{}」已停用", m->name));
  // The coroutine runs after this function has returned, so it gets strings of its own instead of
  // the caller's views.
  std::string name = m->name;
  return call_connected(env_, records_, supervisor_, std::move(record), std::move(name),
                        std::string(tool), std::move(arguments), timeout);
}

}  // namespace quarn_plugins::host
