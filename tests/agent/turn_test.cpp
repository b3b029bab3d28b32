// One chat turn against scripted model replies and a recording tool host,
// over a real session store in a temporary folder: the exact events, what
// the model and the tools were handed, and what the store keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/harness/run_registry.hpp"
#include "agent/harness/tool_rules.hpp"
#include "agent/harness/turn.hpp"
#include "agent/store/session_store.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/run_blocking.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = quarn_core::json;
namespace harness = quarn_agent::harness;
namespace model = quarn_agent::model;
namespace store = quarn_agent::store;

using Reply = quarn_core::Result<model::ModelReply>;

// The arguments may be a string of JSON text or any other JSON value, which lets a test send a
// shape the turn has to cope with.
json::Value tool_call(std::string id, std::string name, json::Value arguments) {
  json::Object call{
      {"type", "function"},
      {"function", json::Object{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
  // An empty id leaves the member out altogether, which is how a test makes the turn generate one.
  if (!id.empty()) call.insert_or_assign("id", std::move(id));
  return call;
}

// Without calls the "tool_calls" member is absent rather than an empty array, so the message reads
// as a final answer.
model::ModelReply reply(std::string text, json::Array calls = {}, json::Object usage = {}) {
  json::Object message{{"role", "assistant"}, {"content", std::move(text)}};
  if (!calls.empty()) message.insert_or_assign("tool_calls", std::move(calls));
  return model::ModelReply{std::move(message), std::move(usage)};
}

// One scripted round: what the "service" streams and then answers. A step may
// also act (set the stop flag, throw) before it answers.
struct Step {
  // Passed to the sink one by one. They are independent of the text in the answer, so a test that
  // wants both must script both.
  std::vector<std::string> deltas;
  // May hold a failure instead of a reply, to play a service error.
  Reply answer;
  // Runs before the deltas go out, so a stop made here is already in force when the first one
  // reaches the sink.
  std::function<void()> act;
};

// Holds copies, so a later round that extends the conversation does not change what an earlier
// request shows.
struct Request {
  json::Array messages;
  json::Array tools;
  std::uint32_t max_tokens_base = 0;
};

// Plays one step per model call and records what each call was given. The interface method is
// const, hence the mutable members, and the mutex lets calls come from a different thread than the
// one that reads requests().
class ScriptedCaller final : public harness::ModelCaller {
 public:
  explicit ScriptedCaller(std::vector<Step> steps) : steps_(std::move(steps)) {}

  Reply ask_streaming(const model::Model&, const json::Array& messages, const json::Array& tools,
                      std::uint32_t max_tokens_base, const model::StopFlag&,
                      const model::DeltaSink& sink) const override {
    Step step;
    {
      const std::lock_guard lock(mutex_);
      // Recorded before the script is checked, so a call beyond the script still counts in
      // requests(). The exception that follows ends the turn with an error event, as the "throw"
      // row of the failure test shows.
      requests_.push_back(Request{messages, tools, max_tokens_base});
      if (next_ >= steps_.size()) throw std::logic_error("no scripted reply left");
      step = steps_[next_++];
    }
    // The step was copied out and the lock released by now, so an action or the sink may take its
    // time or read requests() without a deadlock.
    if (step.act) step.act();
    for (const std::string& d : step.deltas) sink(d);
    return step.answer;
  }

  // Returns a copy. Tests must copy what they keep from it, since a reference into the temporary
  // would dangle after the statement.
  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
  mutable std::size_t next_ = 0;
  mutable std::vector<Request> requests_;
};

struct HostCall {
  std::string name;
  json::Value arguments;
};

// Notes each call and answers through a replaceable function. It has no lock: the tests read and
// clear the calls between turns, not during one.
class RecordingHost final : public harness::AgentToolHost {
 public:
  std::vector<harness::ToolSpec> specs;
  std::function<harness::ToolCallResult(const std::string&, const json::Value&)> answer =
      [](const std::string&, const json::Value&) {
        return harness::ToolCallResult{true, R"({"summary":"好"})"};
      };
  // Runs when the turn asks for the tool list, which happens before the first model call; the stop
  // before round 1 relies on that.
  std::function<void()> on_specs;
  std::function<void(std::size_t)> on_call;  // with the number of the call, from 1
  mutable std::vector<HostCall> calls;

  std::vector<harness::ToolSpec> tool_specs() const override {
    if (on_specs) on_specs();
    return specs;
  }
  // Name and arguments are taken by value, so the coroutine frame owns them for as long as the
  // call lasts.
  quarn_core::Async<harness::ToolCallResult> call_tool(std::string name,
                                                       json::Value arguments) const override {
    // Recorded before the hook runs, so the number given to on_call includes this call. The
    // arguments are copied because the answer below still needs them.
    calls.push_back(HostCall{name, arguments});
    if (on_call) on_call(calls.size());
    co_return answer(name, arguments);
  }
};

struct Outcome {
  // Entry i of the types belongs to entry i here.
  std::vector<json::Value> events;  // each event's compact form, read back
  std::vector<std::string> types;
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open(dir.data_dir(), clock);
    ASSERT_TRUE(opened) << opened.error().joined();
    sessions = std::move(*opened);
    // One name is listed twice on purpose. Both entries are offered to the model, and the later
    // title is the one shown in events. The plan apply is there to prove that it gets left out:
    // four specs make three offered tools.
    host->specs = {{"quarn_list_tags", "列出位号", "", json::Object{}},
                   {"quarn_plan_change", "准备变更", "", json::Object{}},
                   {"quarn_list_tags", "位号列表", "", json::Object{}},
                   {"quarn_apply_plan", "执行计划", "", json::Object{}}};
    model.supports_tools = true;
  }

  std::string new_session() {
    auto made = sessions->create_session("新对话");
    // A fatal assertion needs a void function, so this one records the failure and returns an
    // empty id.
    EXPECT_TRUE(made);
    return made ? made->id : std::string();
  }

  // Runs one whole turn and hands back its events. Without a session id the turn opens a session
  // of its own. Store, run registry and host live in the fixture, so several runs in one test
  // share them.
  Outcome run(std::vector<Step> steps, std::string message = "看看位号",
              std::optional<std::string> session_id = std::nullopt) {
    // Kept in the fixture so that the test can look at the requests after the turn has ended.
    caller = std::make_shared<ScriptedCaller>(std::move(steps));
    auto [sender, receiver] = harness::make_event_queue();
    harness::TurnInputs in{sessions,
                           runs,
                           host,
                           caller,
                           model,
                           harness::PageContext{},
                           session_id,
                           std::move(message),
                           std::move(sender),
                           {}};
    // Captures nothing and takes everything as parameters. Parameters are moved into the coroutine
    // frame, while captures would stay in the lambda object and have to outlive the coroutine.
    auto drive = [](harness::TurnInputs in,
                    harness::EventReceiver receiver) -> quarn_core::Async<Outcome> {
      // The turn ends before the first event is read, so the events wait in the queue and the loop
      // below drains it until it reports no more.
      co_await harness::run_turn(std::move(in));
      Outcome out;
      while (auto event = co_await receiver.next()) {
        // Each event is written out and parsed again, so the tests judge its text form and not the
        // in-memory type.
        auto value = json::parse(harness::to_compact(*event));
        // Has to come before the push, which moves the value away.
        out.types.push_back(value->as_object().find("type")->as_string());
        out.events.push_back(std::move(*value));
      }
      co_return out;
    };
    Outcome out = halvane_test::run_awaitable(drive(std::move(in), std::move(receiver)));
    // Cleared first because a refused blank message sends no session event; otherwise stored()
    // would show the messages of the run before.
    last_session.clear();
    if (!out.types.empty() && out.types[0] == "session")
      last_session = at(out.events[0], "session_id").as_string();
    return out;
  }

  // The messages of the last run's session.
  std::vector<store::ChatMessageRecord> stored() {
    if (last_session.empty()) return {};
    auto detail = sessions->get_session(last_session);
    // Two checks are needed: the outer result says whether the read worked, the inner one whether
    // the session exists.
    return detail && *detail ? (*detail)->messages : std::vector<store::ChatMessageRecord>{};
  }

  // A missing member gives a shared null value, so a test fails on the comparison and not on a
  // null pointer. The reference otherwise points into v, which must outlive it.
  static const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value null;
    const json::Value* m = v.as_object().find(key);
    return m == nullptr ? null : *m;
  }

  // Folder and clock are declared before the store that was opened with them. Members are
  // destroyed in reverse order, so the fixture lets go of the store first.
  halvane_test::TempDir dir;
  halvane_test::ManualClock clock;
  std::shared_ptr<store::SessionStore> sessions;
  std::shared_ptr<harness::RunRegistry> runs = std::make_shared<harness::RunRegistry>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ScriptedCaller> caller;
  model::Model model;
  std::string last_session;
};

// Streams nothing itself, so a delta event in a test built on this was made by the turn.
Step answer(std::string text, json::Array calls = {}, json::Object usage = {}) {
  return Step{{}, reply(std::move(text), std::move(calls), std::move(usage)), {}};
}
// The arguments default to the text "{}" rather than an object, because the turn expects a JSON
// string there.
Step one_tool(std::string name = "quarn_list_tags", json::Value arguments = "{}") {
  return answer("", json::Array{tool_call("c1", std::move(name), std::move(arguments))});
}

// A refused message leaves nothing behind. The blank one, U+3000 included, is turned away before a
// session is created, and the busy one after its session is named but before anything is stored or
// the model is asked.
TEST_F(TurnTest, AdmissionRefusals) {
  // Blank: one event, no session at all.
  auto blank = run({}, " \t\u3000\n");
  EXPECT_EQ(blank.types, (std::vector<std::string>{"error"}));
  EXPECT_EQ(at(blank.events[0], "message"), json::Value(harness::kBlankMessage));
  EXPECT_TRUE(sessions->list_sessions()->empty());

  // A session whose turn runs: the session, then the busy text; nothing stored.
  const std::string id = new_session();
  // Claims the session by hand, as a running turn would, and keeps the claim while the next run
  // tries to start.
  auto held = runs->try_start(id);
  ASSERT_TRUE(held);
  auto busy = run({answer("不该调用")}, "你好", id);
  EXPECT_EQ(busy.types, (std::vector<std::string>{"session", "error"}));
  EXPECT_EQ(at(busy.events[0], "session_id"), json::Value(id));
  EXPECT_EQ(at(busy.events[1], "message"), json::Value(harness::kSessionBusy));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(caller->requests().empty());
}

// The message is trimmed before it is sent and stored. The two deltas come from the script, and
// the "done" event repeats the whole text, so a reader who missed the deltas still has the answer.
TEST_F(TurnTest, PlainAnswerStreamsAndStoresBothMessages) {
  auto out =
      run({Step{{"你", "好"}, reply("你好", {}, json::Object{{"input", 7u}}), {}}}, "  问候  ");
  EXPECT_EQ(out.types, (std::vector<std::string>{"session", "delta", "delta", "done"}));
  const json::Value& done = out.events.back();
  EXPECT_EQ(at(done, "content"), json::Value("你好"));
  EXPECT_EQ(at(done, "rounds"), json::Value(1u));
  EXPECT_EQ(at(done, "stopped"), json::Value(false));
  EXPECT_EQ(at(done, "session_id"), at(out.events[0], "session_id"));

  const auto requests = caller->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].max_tokens_base, harness::kTurnTokenBase);
  // System and user message alone, since a new session has no history. ASSERT guards the indexing
  // that follows.
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(at(requests[0].messages[0], "role"), json::Value("system"));
  EXPECT_EQ(requests[0].messages[1],
            json::Value(json::Object{{"role", "user"}, {"content", "问候"}}));
  // The plan apply is never offered.
  ASSERT_EQ(requests[0].tools.size(), 3u);

  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "问候");
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "你好");
}

// Four messages are expected: the system text, the two stored ones in their order, and the new
// question last. The new question must appear once, although it is stored in the same session.
TEST_F(TurnTest, HistoryComesBetweenSystemAndUser) {
  const std::string id = new_session();
  ASSERT_TRUE(sessions->append_message(id, "user", "早先的问题", {}, {}, {}));
  ASSERT_TRUE(sessions->append_message(id, "assistant", "早先的回答", {}, {}, {}));
  run({answer("好")}, "接着问", id);
  const auto messages = caller->requests().at(0).messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(at(messages[1], "content"), json::Value("早先的问题"));
  EXPECT_EQ(at(messages[2], "content"), json::Value("早先的回答"));
  EXPECT_EQ(at(messages[3], "content"), json::Value("接着问"));
}

TEST_F(TurnTest, ToolListFollowsSupportsTools) {
  // The host still lists its four tools; the model's setting alone empties the list.
  model.supports_tools = false;
  run({answer("好")});
  EXPECT_TRUE(caller->requests().at(0).tools.empty());
}

// When a round has visible text and then calls a tool, a blank line is sent to part that text from
// what the next round streams. White space alone does not count as visible. The script streams
// nothing, so the one delta seen is the separator.
TEST_F(TurnTest, SeparatorDeltaOnlyAfterVisibleText) {
  struct Row {
    std::string text;
    std::vector<std::string> types;
  };
  const Row rows[] = {
      {" \n ", {"session", "tool_start", "tool_done", "done"}},
      {"先查一下", {"session", "delta", "tool_start", "tool_done", "done"}},
  };
  for (const Row& row : rows) {
    auto out =
        run({answer(row.text, json::Array{tool_call("c1", "quarn_list_tags", "{}")}), answer("")});
    EXPECT_EQ(out.types, row.types) << row.text;
    if (out.types.size() > 1 && out.types[1] == "delta") {
      EXPECT_EQ(at(out.events[1], "text"), json::Value("\n\n"));
    }
  }
}

// A call without an id gets one from its round and place: the first call of round 3 becomes
// "call_3_0". The generated id is used in the events and the tool message, but the model's own
// message is returned without it.
TEST_F(TurnTest, CallIdsTitlesAndTheConversationSentBack) {
  // Rounds 1 and 2 call with ids; round 3's call has none.
  auto out =
      run({one_tool(), one_tool(),
           answer("", json::Array{tool_call("", "  quarn_list_tags ", "{}")}), answer("完")});
  ASSERT_EQ(caller->requests().size(), 4u);
  // The conversation of the fourth request ends with round 3's assistant message and then its tool
  // result, so the assistant message is second from the end.
  const json::Array round4 = caller->requests()[3].messages;
  const json::Value& assistant = round4[round4.size() - 2];
  const json::Value& call = at(assistant, "tool_calls").as_array().at(0);
  EXPECT_EQ(call.as_object().find("id"), nullptr) << "the model's message goes back as sent";
  EXPECT_EQ(round4.back(), json::Value(json::Object{{"role", "tool"},
                                                    {"tool_call_id", "call_3_0"},
                                                    {"content", R"({"summary":"好"})"}}));
  // The third round's events: the generated id, the trimmed name, the later title.
  const json::Value& start = out.events[5];
  // Index 5 is right because the session takes 0 and rounds 1 and 2 take two events each, 1 to 4;
  // the replies have no text, so no deltas shift the count.
  EXPECT_EQ(at(start, "type"), json::Value("tool_start"));
  EXPECT_EQ(at(start, "call_id"), json::Value("call_3_0"));
  EXPECT_EQ(at(start, "name"), json::Value("quarn_list_tags"));
  EXPECT_EQ(at(start, "title"), json::Value("位号列表"));
  EXPECT_EQ(at(out.events.back(), "rounds"), json::Value(4u));
}

// The turn reads the arguments from a string of JSON text. Text that does not parse becomes an
// empty object, and so does an object sent in place of the string, while a parsed array goes
// through as it is. The last row shows that the forced preview is applied before the host sees the
// call.
TEST_F(TurnTest, ArgumentsAsTheToolSeesThem) {
  struct Row {
    std::string name;
    json::Value arguments;  // as the model sent them
    json::Value seen;
  };
  const Row rows[] = {
      {"quarn_list_tags", "{bad", json::Object{}},
      {"quarn_list_tags", "[1]", json::Array{1u}},
      {"quarn_list_tags", json::Object{{"a", 1u}}, json::Object{}},
      {"quarn_list_tags", R"({"q":"x"})", json::Object{{"q", "x"}}},
      {"quarn_save_screen", R"({"dry_run":false,"id":"s1"})",
       json::Object{{"dry_run", true}, {"id", "s1"}}},
  };
  for (const Row& row : rows) {
    // The host is shared by all rows, so its record is emptied before each one.
    host->calls.clear();
    run({one_tool(row.name, row.arguments), answer("")});
    ASSERT_EQ(host->calls.size(), 1u) << row.name;
    EXPECT_EQ(host->calls[0].arguments, row.seen) << json::to_compact(row.arguments);
  }
}

// A refusal does not end the turn. The tool is shown as started and failed, the refusal text goes
// to the model as the tool's result, and the model gets another round to react.
TEST_F(TurnTest, RefusedCallsNeverReachTheHost) {
  struct Row {
    std::string name;
    std::string arguments;
    std::string_view refusal;
  };
  const Row rows[] = {
      {"quarn_apply_plan", R"({"plan_id":"p1"})", harness::kApplyPlanRefusal},
      {"quarn_plugin_toggle", R"({"op":" enable "})", harness::kPluginSwitchRefusal},
      {"quarn_plugin_try", R"({"path":"/home/u/dev/p"})", harness::kPluginTryRefusal},
  };
  for (const Row& row : rows) {
    host->calls.clear();
    auto out = run({one_tool(row.name, row.arguments), answer("")});
    EXPECT_TRUE(host->calls.empty()) << row.name;
    EXPECT_EQ(out.types, (std::vector<std::string>{"session", "tool_start", "tool_done", "done"}));
    EXPECT_EQ(at(out.events[2], "ok"), json::Value(false));
    EXPECT_EQ(at(out.events[2], "summary"), json::Value(row.refusal));
    EXPECT_EQ(at(caller->requests().at(1).messages.back(), "content"), json::Value(row.refusal));
  }
}

// The plan id sits behind 30000 filler characters, past the point of the cut. The card can carry
// "p-long" only if it was read from the full result, while the model gets the clipped text. The
// filler is ASCII, so substr by bytes matches a cut by characters.
TEST_F(TurnTest, LongResultIsClippedForTheModelOnly) {
  const std::string text =
      R"({"action":"rename_tag","pad":")" + std::string(30000, 'x') + R"(","plan_id":"p-long"})";
  host->answer = [&](const std::string&, const json::Value&) {
    return harness::ToolCallResult{true, text};
  };
  auto out = run({one_tool("quarn_plan_change"), answer("请确认")});
  const std::string sent = at(caller->requests().at(1).messages.back(), "content").as_string();
  EXPECT_EQ(sent, text.substr(0, harness::kToolResultChars) + "…");
  ASSERT_EQ(out.types[2], "plan_card");
  EXPECT_EQ(at(at(out.events[2], "card"), "plan_id"), json::Value("p-long"));
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(messages[1].plan_cards.size(), 1u);
  EXPECT_EQ(messages[1].plan_cards[0].plan_id, "p-long");
}

// Two calls in one reply are handled one after the other, each with its card between its own start
// and done. "show_widget" is not among the host's specs, yet the call still reaches the host.
// Steps, plan cards and widgets are all stored with the one assistant message.
TEST_F(TurnTest, CardsComeBetweenStartAndDoneAndAreStored) {
  host->answer = [](const std::string& name, const json::Value&) {
    if (name == "show_widget")
      return harness::ToolCallResult{true, R"({"widget_id":"w1","title":"趋势"})"};
    return harness::ToolCallResult{true, R"({"plan_id":"p1","action":"rename_tag"})"};
  };
  auto out = run({answer("", json::Array{tool_call("a", "quarn_plan_change", "{}"),
                                         tool_call("b", "show_widget", "{}")}),
                  answer("好了")});
  EXPECT_EQ(out.types, (std::vector<std::string>{"session", "tool_start", "plan_card", "tool_done",
                                                 "tool_start", "widget", "tool_done", "done"}));
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].tool_steps.size(), 2u);
  EXPECT_EQ(messages[1].plan_cards.size(), 1u);
  ASSERT_EQ(messages[1].widgets.size(), 1u);
  EXPECT_EQ(messages[1].widgets[0].title, "趋势");
}

// Each round asks for a tool again, so the turn has to end by itself. The script holds exactly
// kMaxRounds steps, so one more model call would throw. The closing text is made by the turn, sent
// as a delta and repeated in "done", and reaching the limit does not count as stopped.
TEST_F(TurnTest, RoundLimit) {
  std::vector<Step> steps(harness::kMaxRounds, one_tool());
  auto out = run(steps);
  EXPECT_EQ(caller->requests().size(), harness::kMaxRounds);
  ASSERT_GE(out.types.size(), 3u);
  EXPECT_EQ(out.types[out.types.size() - 2], "delta");
  EXPECT_EQ(at(out.events[out.events.size() - 2], "text"), json::Value(harness::kRoundLimitAnswer));
  EXPECT_EQ(at(out.events.back(), "rounds"), json::Value(harness::kMaxRounds));
  EXPECT_EQ(at(out.events.back(), "content"), json::Value(harness::kRoundLimitAnswer));
  EXPECT_EQ(at(out.events.back(), "stopped"), json::Value(false));
}

// Input and output are added up over the rounds, and the total is their sum: 100 + 150 = 250, 20 +
// 30 = 50, total 300. A negative or fractional value is skipped, leaving the other counts in
// place. In the last row the input reaches the maximum exactly and adding the output of 1 keeps
// the total there instead of wrapping to 0.
TEST_F(TurnTest, UsageAddsOnlyCounts) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    json::Object first, second;
    std::uint64_t input, output, total;
  };
  const Row rows[] = {
      {{{"input", 100u}, {"output", 20u}}, {{"input", 150u}, {"output", 30u}}, 250, 50, 300},
      {{{"input", -1}, {"output", 2.5}}, {{"output", 4u}}, 0, 4, 4},
      // Counts from the service may be anything: sums stop at the largest count.
      {{{"input", kMost}, {"output", 1u}}, {{"input", 1u}, {"output", kMost}}, kMost, kMost, kMost},
      {{{"input", kMost - 1}}, {{"input", 1u}, {"output", 1u}}, kMost, 1, kMost},
  };
  for (const Row& row : rows) {
    auto out = run({answer("", json::Array{tool_call("c", "quarn_list_tags", "{}")}, row.first),
                    answer("完", {}, row.second)});
    EXPECT_EQ(at(out.events.back(), "usage"),
              json::Value(json::Object{
                  {"input", row.input}, {"output", row.output}, {"total", row.total}}));
  }
}

// The failure comes in round 2, after a tool has run. A returned error passes its text on, and an
// exception gets a prefix. In both cases the user's message stays stored, no assistant message is
// added, and the session is free for the next turn.
TEST_F(TurnTest, FailuresEndWithoutAnAnswer) {
  struct Row {
    std::string label;
    Step second;
    std::string message;
  };
  const Row rows[] = {
      {"error text",
       Step{{}, quarn_core::fail(quarn_core::ErrorKind::upstream, "模型服务返回 500：坏了"), {}},
       "模型服务返回 500：坏了"},
      {"throw", Step{{}, reply(""), [] { throw std::runtime_error("线程炸了"); }},
       "模型调用线程异常：线程炸了"},
  };
  for (const Row& row : rows) {
    auto out = run({one_tool(), row.second});
    EXPECT_EQ(out.types, (std::vector<std::string>{"session", "tool_start", "tool_done", "error"}))
        << row.label;
    EXPECT_EQ(at(out.events.back(), "message"), json::Value(row.message)) << row.label;
    const auto messages = stored();
    ASSERT_EQ(messages.size(), 1u) << row.label;
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_FALSE(runs->is_running(at(out.events[0], "session_id").as_string())) << row.label;
  }
}

// A stop ends with "done" and a stored answer, not with an error, even when the model call fails
// because of it. A tool that is running finishes, but the second call of the same reply is not
// started. A stop during the last allowed round comes too late to matter: the round limit text is
// given and "stopped" is false.
TEST_F(TurnTest, Stops) {
  const std::string id = new_session();
  // Stops by session id, so it works once the turn is registered; the hooks fire inside the turn
  // for that reason.
  const auto stop = [this, id] { runs->stop(id); };
  struct Row {
    std::string label;
    std::function<std::vector<Step>()> steps;
    std::function<void()> arm;  // sets the hooks that stop
    // Counts rounds begun, so a model call that was cut off is one round, and a stop before the
    // first call is zero.
    std::uint64_t rounds;
    std::size_t model_calls;
    std::size_t tool_calls;
    bool stopped;
    std::string content;
  };
  const Row rows[] = {
      {"before round 1", [] { return std::vector<Step>{answer("不会调用")}; },
       [&] { host->on_specs = stop; }, 0, 0, 0, true, std::string(harness::kStoppedAnswer)},
      {"during a tool of round 1",
       [] {
         return std::vector<Step>{answer("", json::Array{tool_call("a", "quarn_list_tags", "{}"),
                                                         tool_call("b", "quarn_list_tags", "{}")}),
                                  answer("不会调用")};
       },
       [&] { host->on_call = [&](std::size_t) { stop(); }; }, 1, 1, 1, true,
       std::string(harness::kStoppedAnswer)},
      {"during the last tool of round 16",
       [] { return std::vector<Step>(harness::kMaxRounds, one_tool()); },
       [&] {
         host->on_call = [&](std::size_t n) {
           if (n == harness::kMaxRounds) stop();
         };
       },
       16, 16, 16, false, std::string(harness::kRoundLimitAnswer)},
      {"stream cut by the stop",
       [&] {
         return std::vector<Step>{
             Step{{"半句"}, quarn_core::fail(quarn_core::ErrorKind::upstream, "读返回时断了：已停止"),
                  stop}};
       },
       [] {}, 1, 1, 0, true, std::string(harness::kStoppedAnswer)},
      {"stopped before sending",
       [] {
         model::ModelReply stopped;
         stopped.stopped = true;
         return std::vector<Step>{Step{{}, stopped, {}}};
       },
       [] {}, 1, 1, 0, true, std::string(harness::kStoppedAnswer)},
  };
  for (const Row& row : rows) {
    // Hooks left from an earlier row would stop this turn as well, so they are removed before the
    // row sets its own.
    host->on_specs = nullptr;
    host->on_call = nullptr;
    host->calls.clear();
    row.arm();
    auto out = run(row.steps(), "查", id);
    EXPECT_EQ(out.types.front(), "session") << row.label;
    EXPECT_EQ(out.types.back(), "done") << row.label;
    for (const std::string& type : out.types) EXPECT_NE(type, "error") << row.label;
    const json::Value& done = out.events.back();
    EXPECT_EQ(at(done, "rounds"), json::Value(row.rounds)) << row.label;
    EXPECT_EQ(at(done, "stopped"), json::Value(row.stopped)) << row.label;
    EXPECT_EQ(at(done, "content"), json::Value(row.content)) << row.label;
    EXPECT_EQ(caller->requests().size(), row.model_calls) << row.label;
    EXPECT_EQ(host->calls.size(), row.tool_calls) << row.label;
    // The started tool's done is sent even when the stop came during it.
    std::size_t starts = 0, dones = 0;
    for (const std::string& type : out.types) {
      starts += type == "tool_start";
      dones += type == "tool_done";
    }
    EXPECT_EQ(starts, dones) << row.label;
    const auto detail = sessions->get_session(id);
    ASSERT_TRUE(detail && *detail);
    // All rows use one session, so messages pile up from row to row. The check asks for at least
    // two and then looks at the last one.
    ASSERT_GE((*detail)->messages.size(), 2u);
    EXPECT_EQ((*detail)->messages.back().content, row.content) << row.label;
    EXPECT_FALSE(runs->is_running(id)) << row.label;
  }
}

// "_thinking" is for the program's own use and is taken out before the conversation goes back to
// the model, while "reasoning_content" is returned unchanged. Neither ends up in the stored text.
TEST_F(TurnTest, ThinkingStaysOutReasoningGoesBack) {
  json::Object first{{"role", "assistant"},
                     {"content", ""},
                     {"_thinking", "内部思考"},
                     {"reasoning_content", "推理"},
                     {"tool_calls", json::Array{tool_call("c", "quarn_list_tags", "{}")}}};
  auto out = run({Step{{}, model::ModelReply{first, {}}, {}}, answer("答")});
  const json::Array second = caller->requests().at(1).messages;
  const json::Value& sent = second[second.size() - 2];
  EXPECT_EQ(sent.as_object().find("_thinking"), nullptr);
  EXPECT_EQ(at(sent, "reasoning_content"), json::Value("推理"));
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "答");
}

// Asks for one tool until the conversation holds its result, then answers.
class ToolThenAnswer final : public harness::ModelCaller {
 public:
  // Decides from the conversation alone and keeps no state, so all the turns below can share one
  // instance without a lock.
  Reply ask_streaming(const model::Model&, const json::Array& messages, const json::Array&,
                      std::uint32_t, const model::StopFlag&, const model::DeltaSink&) const override {
    for (const json::Value& m : messages)
      if (m.as_object().find("role")->as_string() == "tool") return reply("答");
    return reply("", json::Array{tool_call("c1", "quarn_list_tags", "{}")});
  }
};

// Holds every tool call on a blocking-pool thread until released, counting
// how many are in at once.
class HeldHost final : public harness::AgentToolHost {
 public:
  std::vector<harness::ToolSpec> tool_specs() const override {
    return {{"quarn_list_tags", "列出位号", "", json::Object{}}};
  }
  quarn_core::Async<harness::ToolCallResult> call_tool(std::string, json::Value) const override {
    // The wait happens on a pool thread; blocking in the coroutine itself would hold up the single
    // loop thread that all turns run on.
    co_await quarn_core::run_blocking([this] {
      std::unique_lock lock(mutex);
      // Counts this call in and notes the peak in one step under the lock, so no overlap is
      // missed.
      most = std::max(most, ++inside);
      // Wakes the test, which waits for the number inside to reach the bound. Calls already held
      // wake too, but their condition sends them back to waiting.
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      --inside;
    });
    co_return harness::ToolCallResult{true, R"({"summary":"好"})"};
  }
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable std::size_t inside = 0;
  mutable std::size_t most = 0;
  bool released = false;
};

// However many chats call tools at once, a quarter of the process-wide pool
// at most serves them; the others wait their turn and then finish.
TEST_F(TurnTest, ChatToolCallsTakeAtMostAQuarterOfThePool) {
  const std::size_t bound = quarn_core::default_pool_threads() / 4;
  // Four turns more than the bound, so some calls have to queue; with no surplus the test could
  // not tell a limit from a lack of demand.
  const std::size_t turns = bound + 4;
  auto held = std::make_shared<HeldHost>();
  auto registry = std::make_shared<harness::RunRegistry>(turns);
  auto scripted = std::make_shared<ToolThenAnswer>();
  boost::asio::io_context ioc;
  // Nobody reads these events. The receivers are kept so that the queues stay open on this side
  // until the turns are over.
  std::vector<harness::EventReceiver> receivers;
  std::atomic<std::size_t> ended{0};
  for (std::size_t i = 0; i < turns; ++i) {
    auto [sender, receiver] = harness::make_event_queue();
    receivers.push_back(std::move(receiver));
    // No session id is given, so each turn gets a session of its own and none is refused as busy.
    harness::TurnInputs in{sessions, registry, held, scripted, model, harness::PageContext{},
                           std::nullopt, "问 " + std::to_string(i), std::move(sender), {}};
    // The inputs are moved into the coroutine's parameters because the loop variable is gone
    // before the coroutine runs. The counter is passed by reference and outlives the join below.
    boost::asio::co_spawn(
        ioc,
        [](harness::TurnInputs in, std::atomic<std::size_t>& ended) -> quarn_core::Async<void> {
          co_await harness::run_turn(std::move(in));
          ++ended;
        }(std::move(in), ended),
        boost::asio::detached);
  }
  // Started after all turns are spawned, since run() returns at once when there is no work.
  std::thread loop([&] { ioc.run(); });
  {
    std::unique_lock lock(held->mutex);
    // EXPECT rather than ASSERT: leaving here would skip the release and the join, and destroying
    // a joinable thread ends the process. The 20 seconds are a ceiling, not a normal wait.
    EXPECT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return held->inside == bound; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for any beyond the bound
  {
    const std::lock_guard lock(held->mutex);
    // Set under the lock that the held calls use for their check, so none can miss the change
    // between checking and sleeping. Calls that enter later find it set and pass straight through.
    held->released = true;
  }
  held->changed.notify_all();
  loop.join();
  // Equality covers both sides: the bound was reached and was not exceeded, including during the
  // pause and after the release.
  EXPECT_EQ(held->most, bound);
  // The queued turns finished too, so waiting for a place does not lose a call.
  EXPECT_EQ(ended.load(), turns);
}

}  // namespace
