#include "server/clients_api/clients_endpoints.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "core/async/async_semaphore.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"
#include "platform/desktop_handoff.hpp"
#include "server/app_state.hpp"
#include "server/clients_api/catalog.hpp"
#include "server/clients_api/install.hpp"
#include "server/clients_api/locations.hpp"
#include "server/clients_api/mcp_url.hpp"
#include "server/clients_api/statuses.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"

namespace halvane::clients_api {

using quarn_core::ErrorKind;

namespace {

struct Opened {
  std::string method;
  std::string message;
};

// The first way of bringing the assistant forward that works; none when
// nothing could be opened. Blocking (child processes).
std::optional<Opened> bring_forward(std::string_view id) {
  const auto key = quarn_platform::paste_key();
  const auto app_pair = [&](std::pair<std::string_view, std::string_view> names,
                            std::string_view shown) -> std::optional<Opened> {
    const auto name = client_app_name(names);
    if (!name || !open_app(*name)) return std::nullopt;
    return Opened{"app:" + *name, fmt::format("已唤起 {}，按 {} 粘贴发送即可。", shown, key)};
  };
  if (id == "trae") return app_pair({"Trae CN", "Trae"}, "Trae CN");
  if (id == "qoder") return app_pair({"Qoder CN", "Qoder"}, "Qoder CN");
  if (id == "codebuddy") return app_pair({"CodeBuddy", "CodeBuddy IDE"}, "CodeBuddy");
  if (id == "codex") {
    quarn_platform::AppLookup lookup;
    if (auto home = client_home()) lookup.home = std::move(*home);
    if (codex_desktop_installed() && quarn_platform::open_bundle("Codex", lookup))
      return Opened{"bundle:com.openai.codex", fmt::format("已唤起 Codex，按 {} 粘贴发送即可。", key)};
    return std::nullopt;
  }
  if (id == "claude") {
    if (find_app_bundle("Claude") && open_app("Claude"))
      return Opened{"app:Claude", fmt::format("已唤起 Claude，在输入框按 {} 粘贴发送即可。", key)};
    return std::nullopt;
  }
  if (id == "workbuddy") {
    if (quarn_platform::open_url("workbuddy://home"))
      return Opened{"url:workbuddy://home",
                    fmt::format("已唤起 WorkBuddy，在输入框按 {} 粘贴发送即可。", key)};
    if (find_app_bundle("WorkBuddy") && open_app("WorkBuddy"))
      return Opened{"app:WorkBuddy", fmt::format("已唤起 WorkBuddy，按 {} 粘贴发送即可。", key)};
  }
  return std::nullopt;
}

quarn_core::Async<http::Response> change_client(const AppState& state, http::Request& request,
                                                bool uninstall) {
  auto body = co_await http::extract_json<ClientMutateReq>(request);
  if (!body) co_return std::move(body.error());
  auto home = client_home();
  if (!home) co_return http::error_reply(home.error());
  const auto given = body->mcp_url ? quarn_core::text::trim(*body->mcp_url) : std::string_view{};
  const std::string url = given.empty()
                              ? mcp_url_from_request(state.bound_addr->get(), request.headers())
                              : std::string(given);

  // Held until the reply is built, so two changes never edit files at once.
  auto guard = co_await state.project_lock->lock();
  auto done = co_await quarn_core::run_blocking(
      [&] { return install_client(*home, body->client, url, uninstall); });
  // Every failure of the change is the caller's to correct: its own text,
  // without the causes beneath it (a fixed status).
  if (!done) co_return http::error_reply(400, done.error().message());
  co_return http::typed_reply(*done);
}

}  // namespace

std::vector<SkillInfo> listed_skills() {
  return {{"halvane-modeling", "画面建模、自动绑点与截图自查手册"},
          {"halvane-governance", "点表、报警、历史与 OEE 运维治理手册"}};
}

quarn_core::Async<http::Response> list_clients(const AppState& state, http::Request& request) {
  auto query = http::extract_query<ClientsQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::string server = mcp_url_from_request(state.bound_addr->get(), request.headers());

  std::string effective = server;
  const auto wanted = query->mcp_url ? quarn_core::text::trim(*query->mcp_url) : std::string_view{};
  if (!wanted.empty()) {
    auto checked = validate_mcp_url(wanted);
    if (!checked) co_return http::error_reply(checked.error());
    effective = std::move(*checked);
  }

  ClientsOverview overview{.server_mcp_url = server,
                           .effective_mcp_url = effective,
                           .platform = std::string(platform_name()),
                           .skills = listed_skills()};
  const auto gate = peer::local_manage_check(state.run_mode, request.headers());
  auto listed = co_await quarn_core::run_blocking(
      [&]() -> quarn_core::Result<std::vector<ClientInfo>> {
        // Taken once, so every assistant is measured against the same total.
        const auto plugins = enabled_plugin_skills();
        if (!gate) return manual_client_list(effective, kBuiltinSkillCount + plugins.size());
        auto home = client_home();
        if (!home) return std::unexpected(std::move(home.error()));
        return client_statuses(*home, effective, plugins);
      });
  if (!listed) co_return http::error_reply(listed.error());
  overview.local_manageable = gate.has_value();
  if (!gate) overview.local_reason = gate.error().message();
  overview.clients = std::move(*listed);
  co_return http::typed_reply(overview);
}

quarn_core::Async<http::Response> install_client_handler(const AppState& state,
                                                         http::Request& request) {
  co_return co_await change_client(state, request, false);
}

quarn_core::Async<http::Response> uninstall_client_handler(const AppState& state,
                                                           http::Request& request) {
  co_return co_await change_client(state, request, true);
}

quarn_core::Async<http::Response> launch_client(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<ClientLaunchReq>(request);
  if (!body) co_return std::move(body.error());

  const bool copy_only = body->copy_only.value_or(false);
  const std::string prompt = body->prompt.value_or("");
  const bool wants_copy = !prompt.empty() && (copy_only || body->copy_to_clipboard.value_or(false));
  bool copied = false;
  if (wants_copy)
    copied = co_await quarn_core::run_blocking([&] { return quarn_platform::copy_text(prompt); });

  if (copy_only) {
    ClientLaunchResult reply{.ok = true,
                             .client = body->client.value_or(""),
                             .clipboard_copied = copied,
                             .method = "clipboard",
                             .message = copied ? "已写入系统剪贴板" : "系统剪贴板写入未成功"};
    co_return http::typed_reply(reply);
  }

  const std::string requested = body->client.value_or(std::string(CLIENT_IDS[0]));
  const std::string id = quarn_core::text::to_ascii_lower(quarn_core::text::trim(requested));
  const auto meta = client_catalog(id);
  if (!meta)
    co_return http::error_reply(
        quarn_core::Error(ErrorKind::invalid_input, fmt::format("不支持的客户端：{}", id)));

  auto opened = co_await quarn_core::run_blocking([&] { return bring_forward(id); });
  ClientLaunchResult reply{.ok = true,
                           .client = id,
                           .client_name = std::string(meta->name),
                           .launched = opened.has_value(),
                           .clipboard_copied = copied};
  if (opened) {
    reply.method = std::move(opened->method);
    reply.message = std::move(opened->message);
  } else {
    reply.method = "manual";
    reply.message = fmt::format("请切换到你的 {} 对话框按 {} 粘贴发送。", meta->name,
                                quarn_platform::paste_key());
  }
  co_return http::typed_reply(reply);
}

}  // namespace halvane::clients_api
