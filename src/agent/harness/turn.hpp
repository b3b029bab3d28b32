#pragma once
// One chat turn: admits the message, runs up to 16 model rounds in which the
// model may call tools, reports everything as chat events and stores the user
// message and the answer. The turn never fails: every outcome is an event.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/harness/event_queue.hpp"
#include "agent/harness/model_caller.hpp"
#include "agent/harness/page_context.hpp"
#include "agent/harness/tool_host.hpp"
#include "agent/model/model.hpp"
#include "core/async/async.hpp"

namespace quarn_agent::store {
class SessionStore;
}

namespace quarn_agent::harness {

class RunRegistry;

inline constexpr std::size_t kHistoryMessages = 12;
inline constexpr std::uint64_t kMaxRounds = 16;
inline constexpr std::uint32_t kTurnTokenBase = 8192;
inline constexpr std::size_t kToolResultChars = 24000;

inline constexpr std::string_view kBlankMessage = "请输入问题后再发送";
inline constexpr std::string_view kSessionBusy = "当前对话仍在回答中，请稍候或先点「停下」";
// With the registry's bound filled in.
inline constexpr std::string_view kTooManyTurns = "同时回答的对话已达上限（{} 个），请稍后再发";
inline constexpr std::string_view kStoppedAnswer = "已按要求停止本轮回答。";
inline constexpr std::string_view kRoundLimitAnswer =
    "已达到本轮最大工具调用步数，请根据以上查询结果继续追问。";
// The label of a model-call worker that threw: "模型调用线程异常：{what}".
inline constexpr std::string_view kModelCallBroke = "模型调用线程异常";

struct TurnInputs {
  std::shared_ptr<store::SessionStore> sessions;
  std::shared_ptr<RunRegistry> runs;
  std::shared_ptr<const AgentToolHost> tools;
  std::shared_ptr<const ModelCaller> caller;
  model::Model model;  // a copy: later settings changes do not reach a running turn
  PageContext context;
  std::optional<std::string> session_id;
  std::string message;
  EventSender events;
  // Given to the run's registration: what serving's stop calls to end the
  // turn's task at once. May be empty.
  std::function<void()> on_cancel;
};

// Completes when the turn has ended; the registration is released on every
// way out, the destruction of an aborted turn included.
[[nodiscard]] quarn_core::Async<void> run_turn(TurnInputs inputs);

}  // namespace quarn_agent::harness
