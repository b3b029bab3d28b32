#include "agent/harness/turn.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "agent/harness/cards.hpp"
#include "agent/harness/run_registry.hpp"
#include "agent/harness/system_prompt.hpp"
#include "agent/harness/tool_rules.hpp"
#include "agent/model/calls.hpp"
#include "agent/store/session_store.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/run_blocking.hpp"
#include "core/json/reader.hpp"
#include "core/saturating.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::harness {

namespace json = quarn_core::json;

// Every running turn finds a model-call thread free, with a few to spare for
// connection tests.
static_assert(kMaxRunningTurns < model::kModelCallThreads);
// Turns admitted together make at most this many sessions, so none of them
// prunes another's session before its message is stored.
static_assert(kMaxRunningTurns <= static_cast<std::size_t>(store::kSessionLimit));

namespace {

class LiveModelCaller final : public ModelCaller {
 public:
  quarn_core::Result<model::ModelReply> ask_streaming(
      const model::Model& model, const json::Array& messages, const json::Array& tools,
      std::uint32_t max_tokens_base, const model::StopFlag& stop,
      const model::DeltaSink& sink) const override {
    auto reply = model::ask_streaming(model, messages, tools, max_tokens_base, stop, sink);
    // The call runs on a pool thread that outlives OpenSSL's clean-up at exit;
    // the thread's TLS state would be lost there, so it is freed now.
    OPENSSL_thread_stop();
    return reply;
  }
};

// Tool calls of every chat at once. A call may hold a thread of the
// process-wide pool, and however many chats run, most of that pool stays
// with the plant: a quarter of it at most goes to chat tools.
quarn_core::AsyncSemaphore& tool_call_permits() {
  static quarn_core::AsyncSemaphore permits(
      std::max<std::size_t>(1, quarn_core::default_pool_threads() / 4));
  return permits;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o == nullptr ? nullptr : o->find(key);
}

std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  const std::string* s = m == nullptr ? nullptr : m->if_string();
  return s == nullptr ? std::string() : *s;
}

// Only a non-negative integer counts; anything else is 0.
std::uint64_t token_count(const json::Object& usage, std::string_view key) {
  const json::Value* v = usage.find(key);
  return v != nullptr && v->kind() == json::Kind::u64 ? v->as_u64() : 0;
}

json::Value parse_arguments(const json::Value& call) {
  const json::Value* function = member(call, "function");
  const json::Value* raw = function == nullptr ? nullptr : member(*function, "arguments");
  const std::string* text = raw == nullptr ? nullptr : raw->if_string();
  auto parsed = json::parse(text == nullptr ? std::string_view("{}") : std::string_view(*text));
  if (!parsed) return json::Object{};
  return std::move(*parsed);
}

// Built member by member: an initializer list would copy the result's text.
json::Value tool_message(const std::string& call_id, std::string content) {
  json::Object message;
  message.insert_or_assign("role", "tool");
  message.insert_or_assign("tool_call_id", call_id);
  message.insert_or_assign("content", std::move(content));
  return message;
}

// What the model call's worker gave: a reply or the call's failure, and the
// conversation and tool list it was lent, handed back whole.
struct RoundOutcome {
  quarn_core::Result<model::ModelReply> reply;
  json::Array messages;
  json::Array tools;
};

struct TurnState {
  std::vector<store::ToolStepRecord> steps;
  std::vector<store::PlanCardRecord> cards;
  std::vector<store::WidgetCardRecord> widgets;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::string answer;
  bool stopped = false;
  std::uint64_t rounds = 0;
};

// What admission hands on: the session and its registration, held until the
// turn ends, the message as stored and the history before it.
struct Admitted {
  std::string session_id;
  StartedRun run;
  std::string message;
  quarn_core::Result<std::vector<json::Value>> history;
};

// What the rounds work on: the conversation and the tool list lent to each
// round's worker, and the titles the tool events show.
struct Prepared {
  json::Array conversation;
  json::Array tool_list;
  std::unordered_map<std::string, std::string> titles;
};

enum class RoundEnd {
  go_on,   // the tools ran; the next round answers them
  ended,   // answered or stopped: the turn's state says which
  failed,  // an error event was sent; the turn ends without an answer
};

// Admission: refuses a blank message, a full registry and a busy session with
// an error event, makes the session, registers the run and stores the user's
// message. None when the turn ends here.
quarn_core::Async<std::optional<Admitted>> admit(TurnInputs& in) {
  const EventSender& events = in.events;
  store::SessionStore& sessions = *in.sessions;
  std::string message(quarn_core::text::trim(in.message));
  if (message.empty()) {
    events.send(ErrorEvent{std::string(kBlankMessage)});
    co_return std::nullopt;
  }
  const auto refuse_full = [&] {
    events.send(ErrorEvent{fmt::format(fmt::runtime(kTooManyTurns), in.runs->max_running())});
  };
  // Before any work, so a flood of chats makes no sessions either: the place
  // is held from here, so turns admitted at once never outnumber the bound.
  std::optional<RunSlot> slot = in.runs->reserve();
  if (!slot) {
    refuse_full();
    co_return std::nullopt;
  }
  auto session = co_await quarn_core::run_blocking(
      [&] { return sessions.ensure_session(in.session_id, message); });
  if (!session) {
    events.send(ErrorEvent{fmt::format("创建会话失败：{}", session.error().joined())});
    co_return std::nullopt;
  }
  std::string session_id = session->id;
  events.send(SessionEvent{session_id, session->title});

  auto started = in.runs->try_start(std::move(*slot), session_id);
  if (!started) {
    events.send(ErrorEvent{std::string(kSessionBusy)});
    co_return std::nullopt;
  }
  if (in.on_cancel) started->guard.on_cancel(std::move(in.on_cancel));

  // The history before the message, then the message, in one trip to the pool.
  auto [history, stored_user] = co_await quarn_core::run_blocking([&] {
    auto before = sessions.recent_chat_history(session_id, kHistoryMessages);
    auto stored = sessions.append_message(session_id, "user", message, {}, {}, {});
    return std::pair(std::move(before), std::move(stored));
  });
  if (!stored_user) {
    events.send(ErrorEvent{fmt::format("保存消息失败：{}", stored_user.error().joined())});
    co_return std::nullopt;
  }
  co_return Admitted{std::move(session_id), std::move(*started), std::move(message),
                     std::move(history)};
}

// Preparation: the tools on offer and the conversation so far, the system
// prompt first; a history that could not be read is left out.
Prepared prepare(const TurnInputs& in, Admitted& admitted) {
  Prepared p;
  const std::vector<ToolSpec> specs = in.tools->tool_specs();
  for (const ToolSpec& spec : specs) p.titles[spec.name] = spec.title;
  if (in.model.supports_tools) {
    json::Value wire = to_wire_tools(specs);
    if (json::Array* a = wire.if_array()) p.tool_list = std::move(*a);
  }
  p.conversation.push_back(
      json::Object{{"role", "system"}, {"content", build_system_prompt(in.context)}});
  if (admitted.history) {
    for (json::Value& m : *admitted.history) p.conversation.push_back(std::move(m));
  }
  p.conversation.push_back(json::Object{{"role", "user"}, {"content", admitted.message}});
  return p;
}

// One round: the model call, then every tool it asks for, in order, each
// result added to the conversation for the next round.
quarn_core::Async<RoundEnd> run_round(const TurnInputs& in, const StopFlag& stop,
                                      std::uint64_t round, Prepared& p, TurnState& t) {
  const EventSender& events = in.events;

  // The worker owns its inputs while it runs: the conversation and the
  // tool list are moved to it and come back in its outcome, so a turn
  // abandoned mid-call leaves it nothing dangling, and no round copies the
  // conversation (which grows by every tool result). The sink sends
  // straight from the worker. Named before the await: a temporary argument
  // of a co_awaited call is destroyed twice by GCC 12.
  auto ask = [caller = in.caller, model = in.model, messages = std::move(p.conversation),
              tools = std::move(p.tool_list), stop, sender = in.events]() mutable -> RoundOutcome {
    const model::DeltaSink sink = [&sender](std::string_view piece) { sender.send_delta(piece); };
    RoundOutcome o{caller->ask_streaming(model, messages, tools, kTurnTokenBase, *stop, sink),
                   {}, {}};
    o.messages = std::move(messages);
    o.tools = std::move(tools);
    return o;
  };
  // On the model-call threads: the wait lasts as long as the service
  // streams, and the process-wide pool serves the plant meanwhile. A worker
  // that threw ends the turn and hands nothing back.
  auto outcome = co_await quarn_core::run_guarded(model::model_call_pool(), kModelCallBroke,
                                                  std::move(ask));
  if (!outcome) {
    events.send(ErrorEvent{outcome.error().message()});
    co_return RoundEnd::failed;
  }
  p.conversation = std::move(outcome->messages);
  p.tool_list = std::move(outcome->tools);

  // A failure while the flag is up is the stop cutting the reply short.
  if (!outcome->reply) {
    if (stop->load()) {
      t.stopped = true;
      co_return RoundEnd::ended;
    }
    events.send(ErrorEvent{outcome->reply.error().message()});
    co_return RoundEnd::failed;
  }
  if (outcome->reply->stopped) {
    t.stopped = true;
    co_return RoundEnd::ended;
  }

  model::ModelReply& reply = *outcome->reply;
  // Counts come from the model service: sums stop at the largest count.
  t.input = quarn_core::saturating_add_u64(t.input, token_count(reply.usage, "input"));
  t.output = quarn_core::saturating_add_u64(t.output, token_count(reply.usage, "output"));
  if (json::Object* o = reply.message.if_object()) o->erase("_thinking");
  std::string text = text_member(reply.message, "content");
  const json::Value* calls_value = member(reply.message, "tool_calls");
  const json::Array* calls = calls_value == nullptr ? nullptr : calls_value->if_array();
  if (calls == nullptr || calls->empty()) {
    t.answer = std::move(text);
    co_return RoundEnd::ended;
  }

  if (!quarn_core::text::trim(text).empty()) events.send(DeltaEvent{"\n\n"});
  const json::Array call_list = *calls;
  p.conversation.push_back(std::move(reply.message));

  for (std::size_t i = 0; i < call_list.size(); ++i) {
    if (stop->load()) {
      t.stopped = true;
      co_return RoundEnd::ended;
    }
    const json::Value& call = call_list[i];
    std::string call_id = text_member(call, "id");
    if (call_id.empty()) call_id = fmt::format("call_{}_{}", round, i);
    const json::Value* function = member(call, "function");
    std::string name(quarn_core::text::trim(
        function == nullptr ? std::string() : text_member(*function, "name")));
    json::Value arguments = parse_arguments(call);
    const auto title_it = p.titles.find(name);
    const std::string title = title_it == p.titles.end() ? name : title_it->second;
    events.send(ToolStartEvent{call_id, name, title});

    ToolCallResult result;
    if (auto refusal = refused_tool_call(name, arguments)) {
      result = ToolCallResult{false, std::move(*refusal)};
    } else {
      json::Value safe = enforce_safe_tool_args(name, std::move(arguments));
      std::string called = name;
      auto permit = co_await tool_call_permits().acquire();  // never closed
      result = co_await in.tools->call_tool(std::move(called), std::move(safe));
    }

    // A result is read whole, once, only when it may give a card; the
    // summary alone reads just the few members it needs.
    std::string summary;
    if (may_give_card(name, result.ok)) {
      auto parsed = json::parse(result.text);
      const json::Value* parsed_ptr = parsed ? &*parsed : nullptr;
      if (auto card = extract_plan_card(name, parsed_ptr)) {
        events.send(PlanCardEvent{*card});
        t.cards.push_back(std::move(*card));
      }
      if (auto widget = extract_widget_card(name, result.ok, parsed_ptr)) {
        events.send(WidgetEvent{*widget});
        t.widgets.push_back(std::move(*widget));
      }
      summary = summarize_tool_result(result.text, result.ok, parsed_ptr);
    } else {
      summary = summarize_tool_result(result.text, result.ok);
    }
    events.send(ToolDoneEvent{call_id, name, title, result.ok, summary});
    t.steps.push_back(store::ToolStepRecord{call_id, name, title, result.ok, std::move(summary)});
    p.conversation.push_back(
        tool_message(call_id, clip_chars(std::move(result.text), kToolResultChars)));
  }
  co_return RoundEnd::go_on;
}

// The end: the answer (the stop's when a stopped turn has none) is stored
// with the turn's steps and cards, and the done event closes the turn.
quarn_core::Async<void> finish(const TurnInputs& in, const std::string& session_id, TurnState& t) {
  if (t.stopped && t.answer.empty()) t.answer = std::string(kStoppedAnswer);
  store::SessionStore& sessions = *in.sessions;
  auto stored = co_await quarn_core::run_blocking([&] {
    return sessions.append_message(session_id, "assistant", t.answer, t.steps, t.cards, t.widgets);
  });
  (void)stored;  // the answer has been shown; a failed save loses only the record
  json::Value usage = json::Object{{"input", t.input},
                                   {"output", t.output},
                                   {"total", quarn_core::saturating_add_u64(t.input, t.output)}};
  in.events.send(DoneEvent{session_id, t.answer, t.rounds, t.stopped, std::move(usage)});
}

}  // namespace

std::shared_ptr<const ModelCaller> live_model_caller() {
  static const auto caller = std::make_shared<const LiveModelCaller>();
  return caller;
}

quarn_core::Async<void> run_turn(TurnInputs in) {
  std::optional<Admitted> admitted = co_await admit(in);
  if (!admitted) co_return;
  const StopFlag stop = admitted->run.stop;
  Prepared prepared = prepare(in, *admitted);

  TurnState t;
  for (std::uint64_t round = 1; round <= kMaxRounds; ++round) {
    if (stop->load()) {
      t.stopped = true;
      break;
    }
    t.rounds = round;
    const RoundEnd end = co_await run_round(in, stop, round, prepared, t);
    if (end == RoundEnd::failed) co_return;
    if (end == RoundEnd::ended) break;
    if (round == kMaxRounds) {
      t.answer = std::string(kRoundLimitAnswer);
      in.events.send(DeltaEvent{t.answer});
    }
  }
  co_await finish(in, admitted->session_id, t);
}

}  // namespace quarn_agent::harness
