// The tool call of the host: the refusals it can tell from its records, then
// the plugin's tool connection raced against the time-out.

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

#include "plugins/host/plugin_host.hpp"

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
// is in when the timer fires still counts.
Async<ToolResult> race_call(Strand strand, std::shared_ptr<ToolConnection> tools, std::string tool,
                            json::Value arguments, std::chrono::milliseconds timeout) {
  auto race = std::make_shared<Race>(strand);
  race->timer.expires_after(timeout);
  // The spawn may run the call inline, up to its first wait or to its end.
  asio::co_spawn(strand, answer_into(race, std::move(tools), tool, std::move(arguments), timeout),
                 asio::detached);
  if (!race->answer) co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (race->answer) co_return std::move(*race->answer);
  co_return quarn_core::fail(ErrorKind::unavailable,
                             fmt::format("调用 {} 超时（{} 毫秒）", tool, timeout.count()));
}

Async<ToolResult> bounded_call(std::shared_ptr<ToolConnection> tools, std::string tool,
                               json::Value arguments, std::chrono::milliseconds timeout) {
  const Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, race_call(strand, std::move(tools), std::move(tool), std::move(arguments), timeout),
      asio::use_awaitable);
}

Async<ToolResult> refused(ErrorKind kind, std::string text) {
  co_return quarn_core::fail(kind, std::move(text));
}

// Takes the connection out of its slot under the connection lock; the call
// itself does not hold the lock until plugin processes are started here.
Async<ToolResult> call_connected(std::shared_ptr<PluginRt> record, std::string name,
                                 std::string tool, json::Value arguments,
                                 std::chrono::milliseconds timeout) {
  std::shared_ptr<ToolConnection> tools;
  {
    auto guard = co_await record->connection_lock().lock();
    tools = record->connection();
  }
  if (!tools)
    co_return quarn_core::fail(
        ErrorKind::unavailable, fmt::format("插件「{}」启动失败：{}", name, "没有可启动的插件进程"));
  co_return co_await bounded_call(std::move(tools), std::move(tool), std::move(arguments), timeout);
}

}  // namespace

Async<ToolResult> PluginHost::call_tool_timeout(std::string_view plugin_id, std::string_view tool,
                                                json::Value arguments,
                                                std::chrono::milliseconds timeout) const {
  std::shared_ptr<PluginRt> record = rt(plugin_id);
  if (!record) return refused(ErrorKind::not_found, fmt::format("没有装插件「{}」", plugin_id));
  const auto& m = record->manifest();
  if (!m) return refused(ErrorKind::internal, fmt::format("插件「{}」说明书损坏", plugin_id));
  if (!record->foreign() && std::ranges::find(m->tools, tool) == m->tools.end())
    return refused(ErrorKind::not_found,
                   fmt::format("插件「{}」没有声明工具「{}」", m->name, tool));
  if (!setting_of(plugin_id).enabled)
    return refused(ErrorKind::unavailable, fmt::format("插件「{}」已停用", m->name));
  std::string name = m->name;
  return call_connected(std::move(record), std::move(name), std::string(tool),
                        std::move(arguments), timeout);
}

}  // namespace quarn_plugins::host
