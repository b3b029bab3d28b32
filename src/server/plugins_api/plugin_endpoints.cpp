/*
 * Answers HTTP requests about plugins: listing them and their ask items, showing one with its log,
 * and switching a plugin or the lending of one of its tools. Each handler goes through the plugin
 * host in the app state and turns the outcome into a JSON reply. Log reads and most record reads
 * run on the blocking pool and are awaited before the reply is built. The two changing handlers
 * finish by reading the record again, so the caller sees the state after the change.
 */
#include "server/plugins_api/plugin_endpoints.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/json/value.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/store/plugin_log.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/text/path_text.hpp"

namespace halvane::plugins_api {

namespace {

namespace json = quarn_core::json;
using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_plugins::host::PluginInfo;

Error not_installed(std::string_view id, ErrorKind kind) {
  return Error(kind, fmt::format("没有装插件「{}」", id));
}

json::Value text_lines(std::vector<std::string> lines) {
  json::Array out;
  out.reserve(lines.size());
  for (auto& line : lines) out.emplace_back(std::move(line));
  return json::Value(std::move(out));
}

json::Value info_or_null(const std::optional<PluginInfo>& info) {
  return info ? info->to_json() : json::Value(nullptr);
}

// {"ok": true, "plugin": …} with the record read again after a change; a
// plugin removed meanwhile shows as null.
quarn_core::Async<http::Response> changed_reply(const AppState& state, std::string id) {
  // `id` is a by-value parameter and so lives in this coroutine's frame; the blocking read can use
  // it by reference during the wait.
  const auto info =
      co_await quarn_core::run_blocking([&] { return state.plugins->records().info(id); });
  json::Object reply{{"ok", json::Value(true)}, {"plugin", info_or_null(info)}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

}  // namespace

// No value gives the default, 0 becomes 1 and anything above kMaxLogLines is cut to it. The limit
// is applied before the cast, so a huge 64-bit request is never narrowed.
std::size_t log_lines_wanted(std::optional<std::uint64_t> lines) {
  if (!lines) return kDefaultLogLines;
  if (*lines == 0) return 1;
  if (*lines > kMaxLogLines) return kMaxLogLines;
  return static_cast<std::size_t>(*lines);
}

quarn_core::Async<http::Response> list_plugins(const AppState& state, http::Request& request) {
  const bool local = peer::is_local_request(request.headers());
  auto listed = co_await quarn_core::run_blocking([&] { return state.plugins->records().list(); });
  json::Array plugins;
  plugins.reserve(listed.size());
  for (const auto& info : listed) plugins.push_back(info.to_json());
  const auto& paths = state.plugins->paths();
  // The flag only informs the client: a remote caller gets the same list and folders as a local
  // one.
  json::Object reply{{"local_manageable", json::Value(local)},
                     {"logs_dir", json::Value(text::path_text(paths.log_dir))},
                     {"plugins", json::Value(std::move(plugins))},
                     {"plugins_dir", json::Value(text::path_text(paths.plugins_dir))}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

quarn_core::Async<http::Response> list_ask(const AppState& state, http::Request& /*request*/) {
  json::Array items;
  // The loop moves the strings out of the items, so ask_items must hand over a list of its own,
  // not the host's stored data.
  for (auto& item : state.plugins->records().ask_items()) {
    json::Object one{{"plugin_id", json::Value(std::move(item.plugin_id))},
                     {"plugin_name", json::Value(std::move(item.plugin_name))},
                     {"prompt", json::Value(std::move(item.prompt))},
                     {"sub", json::Value(std::move(item.sub))},
                     {"title", json::Value(std::move(item.title))}};
    items.emplace_back(std::move(one));
  }
  json::Object reply{{"items", json::Value(std::move(items))}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

quarn_core::Async<http::Response> get_plugin(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  // Carries both reads out of a single blocking call. An empty `info` means the id is not
  // installed, and `logs` then stays empty.
  struct Detail {
    std::optional<PluginInfo> info;
    std::vector<std::string> logs;
  };
  auto detail = co_await quarn_core::run_blocking([&] {
    Detail d{state.plugins->records().info(id), {}};
    // The log is read only for an installed id, so the path never names a
    // file outside the log folder.
    if (d.info)
      d.logs = quarn_plugins::store::tail_log(state.plugins->paths(), id, kDetailLogLines);
    return d;
  });
  if (!detail.info) co_return http::error_reply(not_installed(id, ErrorKind::not_found));
  json::Object reply{{"logs", text_lines(std::move(detail.logs))},
                     {"plugin", detail.info->to_json()}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

quarn_core::Async<http::Response> plugin_logs(const AppState& state, http::Request& request) {
  auto query = http::extract_query<LogsQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string id(request.param("id").value_or(""));
  // As in get_plugin, the id is looked up before the log is read, because it helps choose the log
  // file. An unknown id, including the empty one used when the route has no id, ends here as
  // not_found.
  if (!state.plugins->records().rt(id))
    co_return http::error_reply(not_installed(id, ErrorKind::not_found));
  const std::size_t n = log_lines_wanted(query->lines);
  auto lines = co_await quarn_core::run_blocking(
      [&] { return quarn_plugins::store::tail_log(state.plugins->paths(), id, n); });
  json::Object reply{{"lines", text_lines(std::move(lines))}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

quarn_core::Async<http::Response> set_enabled(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<EnableReq>(request);
  if (!body) co_return std::move(body.error());
  // Open to remote callers: switching a plugin on or off is how a plant
  // operator at another desk reacts to a misbehaving plugin.
  std::string id(request.param("id").value_or(""));
  const bool enabled = body->enabled;
  // Every failure, an unknown id included, is a refusal of the request, its
  // whole chain shown (a fixed status).
  auto done = co_await state.plugins->supervisor().set_enabled(id, enabled);
  if (!done) co_return http::error_reply(400, done.error().joined());
  // The id is given away only now, since the change above still needed it; changed_reply keeps it
  // in its own frame for the second read.
  co_return co_await changed_reply(state, std::move(id));
}

quarn_core::Async<http::Response> set_tool_lent(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<LendReq>(request);
  if (!body) co_return std::move(body.error());
  std::string id(request.param("id").value_or(""));
  // The lender's change is a plain call, so it runs on the blocking pool, while set_enabled awaits
  // the supervisor directly. lent_tool asks the same lender before it calls a plugin, so this
  // setting decides whether the call goes through.
  auto done = co_await quarn_core::run_blocking(
      [&] { return state.plugins->lender().set_tool_lent(id, body->tool, body->lent); });
  if (!done) co_return http::error_reply(400, done.error().joined());
  co_return co_await changed_reply(state, std::move(id));
}

}  // namespace halvane::plugins_api
