/*
 * Carries two requests to a plugin: a tool call made from its own page, and a lookup of the local
 * address its UI tool reports. Both read the plugin's record afresh, refuse on their own grounds,
 * and only then call the tool through the plugin host. The outer Result holds such a refusal and
 * the inner PluginSide holds what came of the call, so a caller must check both before it uses the
 * value.
 */
#include "server/plugins_api/ui_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/registry/local_url.hpp"
#include "server/app_state.hpp"

namespace halvane::plugins_api {
namespace {

using quarn_core::ErrorKind;
using quarn_core::fail;
using quarn_plugins::host::PluginInfo;

// The lambda borrows `id`, so the string must outlive the await; both callers keep it in their own
// coroutine frame.
quarn_core::Async<std::optional<PluginInfo>> fresh_info(const AppState& state,
                                                        const std::string& id) {
  auto& host = *state.plugins;
  // Read per request, so a plugin disabled or removed meanwhile is seen.
  co_return co_await quarn_core::run_blocking([&] { return host.records().info(id); });
}

std::string no_plugin(const std::string& id) { return fmt::format("没有装插件「{}」", id); }

std::string disabled(const PluginInfo& info) { return fmt::format("插件「{}」已停用", info.name); }

}  // namespace

quarn_core::Async<quarn_core::Result<PluginSide<quarn_core::json::Value>>> call_page_tool(
    const AppState& state, std::string id, UiCallReq request, bool local) {
  const auto info = co_await fresh_info(state, id);
  if (!info) co_return fail(ErrorKind::not_found, no_plugin(id));
  // A foreign-form plugin has only a UI tool and no page to call from.
  if (!info->ui_entry) co_return fail(ErrorKind::invalid_input, "这个插件没有页面");
  if (!info->enabled) co_return fail(ErrorKind::invalid_input, disabled(*info));
  // The iterator points into `info`, which stays in the coroutine frame until the last use of
  // `tool`.
  const auto tool =
      std::ranges::find(info->tools, request.tool, &quarn_plugins::host::LentTool::name);
  if (tool == info->tools.end())
    co_return fail(ErrorKind::not_found,
                   fmt::format("插件「{}」没有工具 {}", info->name, request.tool));
  // Whether the tool is lent to assistants plays no part here.
  if (!tool->read_only && !local)
    co_return fail(
        ErrorKind::forbidden,
        fmt::format("工具「{}」会改东西，远程访问只能用插件页面里只读的功能", tool->title));
  // Arguments that are missing, null or an array leave this empty object in place, so the tool is
  // called with an object whatever the page sent.
  quarn_core::json::Value arguments = quarn_core::json::Object{};
  if (request.arguments.is_object()) arguments = std::move(request.arguments);
  auto called = co_await state.plugins->caller().call_tool(id, request.tool, std::move(arguments));
  // in_place puts the host's whole outcome, failure included, inside a successful outer Result, so
  // that it is not taken for a refusal made here.
  co_return quarn_core::Result<PluginSide<quarn_core::json::Value>>(std::in_place,
                                                                    std::move(called));
}

quarn_core::Async<quarn_core::Result<PluginSide<std::string>>> ui_tool_address(
    const AppState& state, std::string id, bool local) {
  const auto info = co_await fresh_info(state, id);
  if (!info) co_return fail(ErrorKind::not_found, no_plugin(id));
  if (!info->ui_tool) co_return fail(ErrorKind::invalid_input, "这个插件没有界面工具");
  // Tested before the enabled flag, so a remote caller gets `forbidden` for a disabled plugin too.
  if (!local)
    co_return fail(ErrorKind::forbidden,
                   "这个插件的界面是服务所在电脑上的本机网页，只能在那台电脑上打开");
  if (!info->enabled) co_return fail(ErrorKind::invalid_input, disabled(*info));
  quarn_core::json::Value no_arguments = quarn_core::json::Object{};
  auto result =
      co_await state.plugins->caller().call_tool(id, *info->ui_tool, std::move(no_arguments));
  using Address = quarn_core::Result<PluginSide<std::string>>;
  if (!result) co_return Address(std::in_place, std::unexpected(std::move(result.error())));
  // The call itself succeeded here, but a result without a local address still becomes an inner
  // failure, because the plugin's answer is at fault and not the request.
  auto address = quarn_plugins::registry::extract_local_url(*result);
  if (!address)
    co_return Address(
        std::in_place,
        fail(ErrorKind::upstream,
             fmt::format("插件「{}」的 {} 没有返回本机网页地址（只认 127.0.0.1 / localhost）",
                         info->name, *info->ui_tool)));
  co_return Address(std::in_place, std::move(*address));
}

}  // namespace halvane::plugins_api
