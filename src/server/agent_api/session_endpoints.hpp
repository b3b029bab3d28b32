#pragma once
// The chat session routes: list, create, open (bringing its plan cards up to
// date with the pending plans), delete and stop. Open to every client.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/store/chat_records.hpp"
#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "server/app_state.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane::agent_api {

inline constexpr std::string_view kNewSessionTitle = "新对话";
inline constexpr std::string_view kSessionNotFound = "找不到该对话记录";
// What a pending card shows once its plan has left the pending plans.
inline constexpr std::string_view kCardPlanGone =
    "该变更方案已过期或因服务重启失效，可点击下方按钮让 AI 重新生成。";

struct CreateSessionReq {
  std::optional<std::string> title;
};

constexpr auto record_table(std::type_identity<CreateSessionReq>) {
  namespace r = quarn_core::record;
  using R = CreateSessionReq;
  return r::table<R>("CreateSessionReq", r::optional_defaulted("title", &R::title));
}

struct OpenedSession {
  quarn_agent::store::SessionDetail session;
  bool running = false;
};

// The session with every pending, unblocked card whose plan is gone marked
// "expired" (in the store too, only where the card is still pending), and
// whether a turn of it runs, read last. Nothing for an unknown id.
[[nodiscard]] quarn_core::Async<quarn_core::Result<std::optional<OpenedSession>>> open_session(
    const AppState& state, const std::string& id);

quarn_core::Async<http::Response> list_sessions(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> create_session(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> get_session(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> delete_session(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> stop_session(const AppState& state, http::Request& request);

}  // namespace halvane::agent_api
