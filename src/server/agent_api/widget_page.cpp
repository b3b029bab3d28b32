/*
 * Serves one stored drawing page by its path id, reading it on the blocking pool from the widgets
 * folder that the chat's drawing tool is also given.
 */
#include "server/agent_api/widget_page.hpp"

#include <filesystem>
#include <string>

#include "agent/widget/pages.hpp"
#include "core/async/run_blocking.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"

namespace halvane::agent_api {

quarn_core::Async<http::Response> get_widget(const AppState& state, http::Request& request) {
  const std::filesystem::path dir = state.data_dir / "widgets";
  const std::string id(request.param("id").value_or(""));
  auto page = co_await quarn_core::run_blocking([&] { return quarn_agent::widget::read_in(dir, id); });
  if (!page) co_return http::error_reply(page.error());
  http::Response reply = http::Response::text(200, std::move(*page), "text/html; charset=utf-8");
  // A failed read has already returned above, so these four headers go on a page only, not on the
  // error reply.
  reply.headers().set("Cache-Control", kWidgetPageCache);
  reply.headers().set("Content-Security-Policy", kWidgetPagePolicy);
  reply.headers().set("X-Content-Type-Options", "nosniff");
  reply.headers().set("Referrer-Policy", "no-referrer");
  co_return reply;
}

}  // namespace halvane::agent_api
