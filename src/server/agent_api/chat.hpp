#pragma once
// POST /api/agent/chat: starts one chat turn as a task of its own and answers
// at once with an event stream that carries the turn's events as they happen.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "agent/harness/event_queue.hpp"
#include "agent/harness/page_context.hpp"
#include "agent/model/model.hpp"
#include "core/async/async.hpp"
#include "core/record/fields.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::agent_api {

inline constexpr std::string_view kModelNotConfigured =
    "尚未配置内置智能体的模型连接，请先前往「AI 助手」页完成配置";

struct ChatReq {
  std::optional<std::string> session_id;  // absent or null: a new session
  std::string message;
  quarn_agent::harness::PageContext context;  // null is refused like any non-object
};

constexpr auto record_table(std::type_identity<ChatReq>) {
  namespace r = quarn_core::record;
  using R = ChatReq;
  return r::table<R>("ChatReq", r::optional_defaulted("session_id", &R::session_id),
                     r::required("message", &R::message), r::defaulted("context", &R::context));
}

quarn_core::Async<http::Response> chat(const AppState& state, http::Request& request);

// The turn's task: runs the turn with a tool host over `state` to its end,
// then drops the sending end, which ends the response. Holding `state` keeps
// it alive for the tool host; serving's stop cancels the turn and waits for
// it before the state goes.
quarn_core::Async<void> chat_turn_task(std::shared_ptr<const AppState> state, bool local,
                                       quarn_agent::model::Model model, ChatReq request,
                                       quarn_agent::harness::EventSender events,
                                       std::function<void()> on_cancel = {});

// Each event as "data: " + its compact JSON + "\n\n"; ":\n\n" after
// `keep_alive` without output; the end once the queue is closed and empty.
[[nodiscard]] std::shared_ptr<http::BodyStream> chat_event_stream(
    quarn_agent::harness::EventReceiver events, std::chrono::milliseconds keep_alive);

// One event as the stream writes it.
[[nodiscard]] std::string event_frame(const quarn_agent::harness::ChatEvent& event);

}  // namespace halvane::agent_api
