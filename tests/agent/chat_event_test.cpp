// The chat events as the console's stream carries them, and the queue from
// the turn and its workers to the response.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/harness/chat_event.hpp"
#include "agent/harness/event_queue.hpp"
#include "core/json/value.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace h = quarn_agent::harness;
namespace json = quarn_core::json;
using quarn_agent::store::PlanCardRecord;

// Fixes the exact text of an event, member order included. The two plan cards show which members
// are optional: blocked_reason and target_screen_id are left out when empty, while warnings and
// result_text are written even then.
TEST(ChatEvent, CompactForms) {
  PlanCardRecord bare;
  bare.plan_id = "p1";
  bare.action = "save_screen";
  bare.summary = "保存";
  bare.items = {"a"};
  bare.status = "pending";
  PlanCardRecord full = bare;
  full.blocked = true;
  full.blocked_reason = "r";
  full.target_screen_id = "s1";
  full.warnings = {"w"};
  const struct Row {
    h::ChatEvent event;
    std::string expected;
  } rows[] = {
      {h::SessionEvent{"s-1", "新对话"},
       R"({"type":"session","session_id":"s-1","title":"新对话"})"},
      {h::DeltaEvent{"第一行\n第二行\r\"q\"\\"},
       R"({"type":"delta","text":"第一行\n第二行\r\"q\"\\"})"},
      {h::ToolStartEvent{"c1", "quarn_tags_list", "变量"},
       R"({"type":"tool_start","call_id":"c1","name":"quarn_tags_list","title":"变量"})"},
      {h::ToolDoneEvent{"c1", "quarn_tags_list", "变量", true, "读取到 3 个变量"},
       R"({"type":"tool_done","call_id":"c1","name":"quarn_tags_list","title":"变量","ok":true,"summary":"读取到 3 个变量"})"},
      {h::PlanCardEvent{bare},
       R"({"type":"plan_card","card":{"plan_id":"p1","action":"save_screen","summary":"保存","items":["a"],"warnings":[],"blocked":false,"status":"pending","result_text":""}})"},
      {h::PlanCardEvent{full},
       R"({"type":"plan_card","card":{"plan_id":"p1","action":"save_screen","summary":"保存","items":["a"],"warnings":["w"],"blocked":true,"blocked_reason":"r","status":"pending","result_text":"","target_screen_id":"s1"}})"},
      {h::WidgetEvent{{"w1", "图"}}, R"({"type":"widget","widget":{"id":"w1","title":"图"}})"},
      {h::DoneEvent{"s-1", "好", 2, false,
                    json::Object{{"input", 10}, {"output", 5}, {"total", 15}}},
       R"({"type":"done","session_id":"s-1","content":"好","rounds":2,"stopped":false,"usage":{"input":10,"output":5,"total":15}})"},
      {h::ErrorEvent{"模型调用失败"}, R"({"type":"error","message":"模型调用失败"})"},
  };
  for (const Row& r : rows) {
    const std::string got = h::to_compact(r.event);
    EXPECT_EQ(got, r.expected);
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

// Order is promised per sender only, so each event carries its sender's number in call_id and that
// sender's running count in name. The receiver checks four independent sequences and makes no
// claim about how they interleave.
TEST(EventQueue, FourSendersOneReceiver) {
  constexpr int kSenders = 4;
  constexpr int kEach = 10000;
  auto [sender, receiver] = h::make_event_queue();
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t)
    threads.emplace_back([copy = sender, t] {
      for (int i = 0; i < kEach; ++i)
        copy.send(h::ToolStartEvent{std::to_string(t), std::to_string(i), ""});
    });
  // Held in an optional so that this last sender can be destroyed at a chosen moment. The move
  // matters: a copy would leave the original alive to the end of the test, and the receiving loop
  // would wait for it forever.
  std::optional<h::EventSender> last(std::move(sender));

  // The count expected next from each sender, indexed by the number in call_id.
  std::array<int, kSenders> next{};
  int received = 0;
  bool ended = false;
  bool out_of_order = false;
  // Runs beside the receiver, because the loop below returns only once all senders are gone.
  // Joining the workers first destroys their copies, so the reset then drops the last one.
  std::thread dropper([&] {
    for (auto& t : threads) t.join();
    last.reset();  // the end may come only now
  });
  halvane_test::run_awaitable([&]() -> quarn_core::Async<void> {
    for (;;) {
      std::optional<h::ChatEvent> e = co_await receiver.next();
      // An empty optional is the end of the queue, not a momentary lack of events.
      if (!e) break;
      const auto& start = std::get<h::ToolStartEvent>(*e);
      const int t = std::stoi(start.call_id);
      if (std::stoi(start.name) != next[t]) out_of_order = true;
      ++next[t];
      ++received;
    }
    ended = true;
  }());
  // The thread refers to locals of this test, and destroying a std::thread that is still joinable
  // terminates the program.
  dropper.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(out_of_order);
  EXPECT_EQ(received, kSenders * kEach);
  // The total alone could hide one sender's loss behind another's duplicate, so each count is
  // checked as well.
  for (int n : next) EXPECT_EQ(n, kEach);
}

// Destroying one of two senders must not end the queue; the end comes when the second, owned by
// the late thread, is destroyed too.
TEST(EventQueue, EndWaitsForEverySender) {
  auto [sender, receiver] = h::make_event_queue();
  sender.send(h::DeltaEvent{"a"});
  // Copied before the original is moved into the short block below and destroyed there.
  h::EventSender second = sender;
  { h::EventSender gone = std::move(sender); }
  auto events = halvane_test::run_awaitable([&]() -> quarn_core::Async<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto first = co_await receiver.next();
    if (first) seen.push_back(h::to_compact(*first));
    // The second sender is still alive: a send after a pause still arrives.
    std::thread late([s = std::move(second)] {
      // Gives the receiver time to find the queue empty and wait, so the send has to wake it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s.send(h::DeltaEvent{"b"});
    });
    while (auto e = co_await receiver.next()) seen.push_back(h::to_compact(*e));
    // The loop above ends when the thread's lambda, and with it the sender, is destroyed. The join
    // must still come before the thread object leaves scope.
    late.join();
    co_return seen;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"delta","text":"a"})",
                                              R"({"type":"delta","text":"b"})"}));
}

// Single takes, a burst taken whole and sends in between keep the order.
TEST(EventQueue, TakesOfEveryKindKeepTheOrder) {
  auto [sender, receiver] = h::make_event_queue();
  int next_sent = 0;
  int next_seen = 0;
  bool out_of_order = false;
  const auto send = [&](int n) {
    // The text is a running number shared by all calls, so any loss, repeat or swap shows against
    // next_seen.
    for (int i = 0; i < n; ++i) sender.send(h::DeltaEvent{std::to_string(next_sent++)});
  };
  const auto seen = [&](const h::ChatEvent& e) {
    if (std::get<h::DeltaEvent>(e).text != std::to_string(next_seen++)) out_of_order = true;
  };
  const auto take_one = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto e = receiver.try_next();
      // Inside a lambda an ASSERT leaves only the lambda, not the test. The later totals then fail
      // as well.
      ASSERT_TRUE(e.has_value());
      seen(*e);
    }
  };
  send(200);
  take_one(100);  // far enough for the taken ones to be dropped from the front
  send(50);
  take_one(10);
  // 200 + 50 were sent and 100 + 10 taken singly, so 140 are waiting and the count reaches 250.
  for (const h::ChatEvent& e : receiver.take_waiting()) seen(e);
  EXPECT_EQ(next_seen, 250);
  // The sender is still alive, so this is an empty queue rather than an ended one; both kinds of
  // take return at once with nothing.
  EXPECT_FALSE(receiver.try_next().has_value());
  EXPECT_TRUE(receiver.take_waiting().empty());
  // The queue must go on working after being drained: one of the three is taken singly and two
  // together.
  send(3);
  take_one(1);
  for (const h::ChatEvent& e : receiver.take_waiting()) seen(e);
  EXPECT_EQ(next_seen, 253);
  EXPECT_FALSE(out_of_order);
}

// Deltas travel as bytes and the other kinds whole: mixed, taken one by one
// past the point where the taken ones are dropped, then in bursts, they keep
// their order, their kinds and their texts.
TEST(EventQueue, MixedKindsKeepTheOrderWhileTheFrontIsDropped) {
  auto [sender, receiver] = h::make_event_queue();
  int next_sent = 0;
  int next_seen = 0;
  std::vector<std::string> faults;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i, ++next_sent) {
      const std::string text = std::to_string(next_sent);
      // Multiples of three go as tool starts. The others are deltas with zero to six x's added, so
      // their byte lengths vary: 8 is sent as "8x", 13 as "13xxxxxx".
      if (next_sent % 3 == 0)
        sender.send(h::ToolStartEvent{text, "quarn_list_tags", "位号"});
      else
        sender.send(h::DeltaEvent{text + std::string(next_sent % 7, 'x')});
    }
  };
  const auto seen = [&](const h::ChatEvent& e) {
    const int n = next_seen++;
    const std::string text = std::to_string(n);
    const auto* start = std::get_if<h::ToolStartEvent>(&e);
    const auto* delta = std::get_if<h::DeltaEvent>(&e);
    // Rebuilds what send made for this number, so the two rules must change together.
    const bool right = n % 3 == 0 ? start != nullptr && start->call_id == text
                                  : delta != nullptr && delta->text == text + std::string(n % 7, 'x');
    // Keeps the event itself, so a failure shows what arrived in which place.
    if (!right) faults.push_back(text + ": " + h::to_compact(e));
  };
  const auto take_one = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto e = receiver.try_next();
      ASSERT_TRUE(e.has_value());
      seen(*e);
    }
  };
  send(300);
  take_one(150);
  send(70);
  take_one(100);
  send(5);
  // 300 + 70 + 5 sent less 150 + 100 taken leaves 125 here, which brings the count to 375.
  for (const h::ChatEvent& e : receiver.take_waiting()) seen(e);
  send(40);
  take_one(30);
  h::EventBatch batch = receiver.take_batch();
  // Of the last 40, 30 were taken singly. The size counts events of both kinds: numbers 405 to 414
  // are four tool starts and six deltas.
  EXPECT_EQ(batch.size(), 10u);
  for (const h::ChatEvent& e : batch.take_all()) seen(e);
  EXPECT_EQ(next_seen, 415);
  EXPECT_FALSE(receiver.try_next().has_value());
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// A send without a receiver must simply return. The receiver is destroyed while the worker may be
// in the middle of a send, so both the overlap and the later sends are covered.
TEST(EventQueue, SendAfterTheReceiverIsGone) {
  auto [sender, receiver] = h::make_event_queue();
  std::atomic<int> sent{0};
  std::thread worker([copy = sender, &sent] {
    for (int i = 0; i < 10000; ++i) {
      copy.send(h::DeltaEvent{std::string(64, 'x')});
      ++sent;
    }
  });
  // The response goes away while the worker still sends.
  { h::EventReceiver gone = std::move(receiver); }
  sender.send(h::ErrorEvent{"dropped"});
  worker.join();
  // Shows that each send came back; whether an event was delivered is not checked.
  EXPECT_EQ(sent.load(), 10000);
}

}  // namespace
