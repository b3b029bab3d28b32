/*
 * Runs a plugin from its folder once and reports how each step went. The folder is validated
 * first; a manifest with a program is then started with a temporary state folder, handshaken and,
 * if asked, sent one tool call. Handshake and call each race a time limit and share one
 * connection, while a memory sink gathers the log lines. Once the program has started, every
 * outcome runs into the same ending: kill, wait for the exit, read the log tail, remove the
 * folder.
 */
#include "plugins/host/try_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "plugins/host/cap_output.hpp"
#include "plugins/host/handshake.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/host/plugin_conn.hpp"
#include "plugins/host/race.hpp"
#include "plugins/host/service.hpp"
#include "plugins/host/tool_lender.hpp"

namespace quarn_plugins::host {
namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using quarn_core::Async;
using quarn_core::Result;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kHandshakeStep = "握手（initialize + tools/list）";

// Whole milliseconds, cut off rather than rounded: 1.9 ms gives 1. The steady clock keeps a change
// of the wall clock out of the figure.
std::uint64_t ms_since(Steady::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// The work of a race owns its connection.
Async<Result<HandshakeReply>> handshake_owned(std::shared_ptr<PluginConn> conn, LogSink sink,
                                              std::string version) {
  // `conn` lives in this coroutine's frame, so the reference passed on stays valid even when the
  // race has stopped waiting.
  co_return co_await handshake(*conn, std::move(sink), std::move(version));
}

Async<Result<json::Value>> request_owned(std::shared_ptr<PluginConn> conn, std::string method,
                                         json::Value params, LogSink sink) {
  co_return co_await request(*conn, std::move(method), std::move(params), std::move(sink));
}

// For id `abc` at 09:05:07.042 this gives `try-abc-090507042`.
std::string trial_folder_name(const std::string& id, const quarn_core::LocalTime& t) {
  return fmt::format("try-{}-{:02}{:02}{:02}{:03}", id, t.hour, t.minute, t.second, t.millisecond);
}

}  // namespace

// `call_result` is present only when the tool answered with a result; the other keys are always
// there.
json::Value TryReport::to_json() const {
  json::Array step_values;
  for (const TryStep& s : steps)
    step_values.emplace_back(
        json::Object{{"detail", s.detail}, {"ms", s.ms}, {"ok", s.ok}, {"step", s.step}});
  json::Array warnings(tool_warnings.begin(), tool_warnings.end());
  json::Array tail(stderr_tail.begin(), stderr_tail.end());
  json::Object out{{"ok", ok},
                   {"server_info", server_info},
                   {"stderr_tail", std::move(tail)},
                   {"steps", std::move(step_values)},
                   {"tool_warnings", std::move(warnings)},
                   {"tools", json::Array(tools.begin(), tools.end())},
                   {"validation", validation.to_json()}};
  if (call_result) out.insert_or_assign("call_result", *call_result);
  return out;
}

Async<TryReport> try_run(const HostEnv& host_env, fs::path folder, std::optional<std::string> tool,
                         json::Value arguments) {
  TryReport report;
  report.validation = co_await quarn_core::run_blocking(
      [&] { return store::validate_dir(folder, host_env.app_version()); });
  // Without a manifest no step is added; the validation result alone tells why.
  if (!report.validation.manifest) co_return report;
  if (!report.validation.errors.empty()) {
    report.steps.push_back({"校验", false, 0, "说明书校验没过，先按 errors 改"});
    co_return report;
  }
  const manifest::Manifest m = *report.validation.manifest;
  // Nothing to start is a success, so the report is ok without a process or a temporary folder.
  if (!m.run) {
    report.steps.push_back({"校验", true, 0, "声明式插件（只有技能 / 快捷问），没有程序要跑"});
    report.ok = true;
    co_return report;
  }

  const LogSink sink = LogSink::memory();
  const fs::path temp = host_env.paths().plugins_dir / ".staging" /
                        trial_folder_name(m.id, host_env.clock().local_now());
  // Touches the disk, so it is run through run_blocking(). Its errors are dropped: a leftover
  // folder does not change the report.
  const auto remove_temp = [&temp] {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  };
  SpawnEnv env{.state_dir = temp / "state",
               .data_access = m.data_access,
               .app_version = host_env.app_version(),
               .api_base = host_env.api_base()};

  // A start makes only the state folder, inside a folder that exists.
  co_await quarn_core::run_blocking([&temp] {
    std::error_code ignored;
    fs::create_directories(temp, ignored);
  });
  auto start_at = Steady::now();
  auto spawned = co_await spawn_conn(m.id, folder, m, std::move(env), sink);
  // Returns before the common ending, so the folder must be removed here.
  if (!spawned) {
    report.steps.push_back({"启动", false, ms_since(start_at), spawned.error().joined()});
    co_await quarn_core::run_blocking(remove_temp);
    co_return report;
  }
  auto conn = std::make_shared<PluginConn>(std::move(*spawned));
  report.steps.push_back({"启动", true, ms_since(start_at), fmt::format("pid {}", std::max(conn->pid(), 0))});

  start_at = Steady::now();
  const std::chrono::milliseconds handshake_limit = host_env.handshake_limit();
  // Two layers of outcome: an empty `opened` means the time ran out, an error inside it means the
  // handshake itself failed.
  auto opened =
      co_await race::within(handshake_limit, handshake_owned(conn, sink, host_env.app_version()));
  if (!opened) {
    report.steps.push_back(
        {std::string(kHandshakeStep), false, ms_since(start_at),
         fmt::format("{} 秒没有回应；检查程序是不是按行读写 JSON-RPC、有没有往标准输出打别的东西",
                     host_env.handshake_limit().count())});
  } else if (!*opened) {
    report.steps.push_back(
        {std::string(kHandshakeStep), false, ms_since(start_at), opened->error().joined()});
  } else {
    const json::Object* init = (**opened).init.if_object();
    const json::Value* info = init != nullptr ? init->find("serverInfo") : nullptr;
    report.server_info = info != nullptr ? *info : json::Value(nullptr);
    FilteredTools filtered = filter_tools(m, (**opened).tools);
    report.tools = std::move(filtered.shown);
    report.tool_warnings = std::move(filtered.warnings);
    report.steps.push_back({std::string(kHandshakeStep), true, ms_since(start_at),
                            fmt::format("报上来 {} 个工具（说明书里声明的）", report.tools.size())});
    // The handshake alone makes the trial ok, tool warnings or not; a call below can still take
    // that back.
    report.ok = true;

    if (tool && !tool->empty()) {
      const std::string step = fmt::format("调用 {}", *tool);
      // Arguments that are not an object, null included, are replaced by an empty one.
      if (!arguments.is_object()) arguments = json::Object{};
      json::Value params = json::Object{{"arguments", std::move(arguments)}, {"name", *tool}};
      start_at = Steady::now();
      const std::chrono::milliseconds call_limit = kTryCallLimit;
      auto answer = co_await race::within(call_limit,
                                          request_owned(conn, "tools/call", std::move(params), sink));
      if (!answer) {
        report.steps.push_back({step, false, ms_since(start_at),
                                fmt::format("超过 {} 秒没返回", kTryCallLimit.count())});
        report.ok = false;
      } else if (!*answer) {
        report.steps.push_back({step, false, ms_since(start_at), answer->error().joined()});
        report.ok = false;
      } else {
        const json::Object* result = (**answer).if_object();
        const json::Value* flag = result != nullptr ? result->find("isError") : nullptr;
        // Worked out before the answer is moved into the report, because `flag` points into it.
        // Only the boolean true counts as an error, and the result is kept either way.
        const bool in_error = flag != nullptr && flag->is_bool() && flag->as_bool();
        report.steps.push_back(
            {step, !in_error, ms_since(start_at), in_error ? "工具返回 isError=true" : "成功"});
        report.call_result = cap_output(std::move(**answer));
        report.ok = !in_error;
      }
    }
  }

  // The trial's process goes at once: there is nothing of it to keep.
  conn->kill();
  // A failed query ends the wait just as a known exit does, so it cannot hold up the report.
  const auto gone = [&conn] {
    auto ended = conn->exited();
    return !ended || ended->has_value();
  };
  (void)co_await gone_within(gone, kTryExitWait, host_env.timer());
  // Leaves a moment for the last log lines to reach the sink before they are read.
  co_await host_env.timer().wait(kTryLogPause);
  const std::vector<std::string> lines = sink.memory_lines()->lines();
  // The comparison keeps the unsigned subtraction from wrapping on a short log. With 5 lines and a
  // limit of 3, `from` is 2 and the last 3 are kept.
  const std::size_t from = lines.size() > kTryTailLines ? lines.size() - kTryTailLines : 0;
  report.stderr_tail.assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  // Comes after the kill and the wait, as the program's state folder lies inside.
  co_await quarn_core::run_blocking(remove_temp);
  conn.reset();
  co_return report;
}

}  // namespace quarn_plugins::host
