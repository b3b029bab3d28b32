/*
 * Puts a check in front of the tool dispatcher and sorts what happens into three outcomes: a
 * refusal text, a result, or neither when the caller left first. The schema lookup and the
 * argument check come before the dispatch, so a refusal means that no tool was started.
 */
#include "server/mcp_api/checked_call.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "server/app_state.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/tool_schema.hpp"

namespace halvane::mcp_api {

namespace json = quarn_core::json;

quarn_core::Async<ToolCallOutcome> checked_call(
    const ToolRoutes& routes, const AppState& state, std::string_view name, json::Value arguments,
    bool local, const std::function<quarn_core::Async<void>()>& caller_gone) {
  auto schema = tool_input_schema(state, name);
  if (!schema) co_return ToolCallOutcome{std::nullopt, schema.error().message()};
  // Must come before the arguments are moved into the call below.
  if (auto st = check_arguments(*schema, arguments); !st)
    co_return ToolCallOutcome{std::nullopt,
                              fmt::format("{} 的参数不合要求：{}", name, st.error().message())};
  if (caller_gone && ends_with_caller(routes, name)) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The || operator takes the first side to succeed and cancels the other: index 0 holds the
    // tool's result, index 1 means caller_gone completed first and the tool was cancelled.
    auto raced =
        co_await (call_tool(routes, state, name, std::move(arguments), local) || caller_gone());
    // Nobody is left to read an answer.
    if (raced.index() == 1) co_return ToolCallOutcome{};
    co_return ToolCallOutcome{std::move(std::get<0>(raced)), {}};
  }
  // Awaited apart from the braces: GCC 12 frees a braced temporary around a
  // co_await twice.
  json::Value result = co_await call_tool(routes, state, name, std::move(arguments), local);
  co_return ToolCallOutcome{std::move(result), {}};
}

quarn_core::Async<ToolCallOutcome> checked_call(const AppState& state, std::string_view name,
                                                json::Value arguments, bool local) {
  // Left empty, so the test of caller_gone fails and even a branch that ends with its caller runs
  // without a race.
  const std::function<quarn_core::Async<void>()> no_watch;
  co_return co_await checked_call(default_tool_routes(), state, name, std::move(arguments), local,
                                  no_watch);
}

std::string reply_too_large_text(std::size_t cap) {
  return fmt::format("回复超过 {} 字节上限：此请求已执行，结果未能返回", cap);
}

}  // namespace halvane::mcp_api
