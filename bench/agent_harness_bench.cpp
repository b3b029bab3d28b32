// What every tool call of a chat turn pays, and the turn's event queue, each
// against a bare reference measured in the same run (`ratio` = measured / reference):
//   - the console's summary and the plan card of one 24,000-character plan
//     result, parsed once for both, against the JSON core's parse of the
//     same text alone;
//   - four threads sending 10,000 events each to one receiving coroutine,
//     against the same events pushed and popped through a bare mutex and deque.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/harness/cards.hpp"
#include "agent/harness/event_queue.hpp"
#include "agent/harness/tool_rules.hpp"
#include "core/json/reader.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace h = quarn_agent::harness;
namespace json = quarn_core::json;

std::string plan_result() {
  std::string text =
      R"({"plan_id":"plan-20260101-0001","action":"save_screen","executable":true,"blocked":false,)"
      R"("requires_confirmation":true,"summary":"保存画面 line1：新增 40 台设备","warnings":["w1","w2"],)"
      R"("errors":[],"expires_in_sec":86400,"impact":{"screen_id":"line1","units":[)";
  // The length is tested before each unit is added. A unit with its comma takes at most 85 bytes,
  // so with the three closing brackets the text ends between 23,903 and 23,987 bytes (a Chinese
  // character counts as three).
  for (int i = 0; text.size() < 23'900; ++i) {
    if (i) text += ',';
    text += R"({"id":"u)" + std::to_string(i) + R"(","kind":"pump","name":"一号泵)" +
            std::to_string(i) + R"(","points":["P)" + std::to_string(i) + R"(.run","P)" +
            std::to_string(i) + R"(.fault"]})";
  }
  text += "]}}";
  return text;
}

void BM_ToolResultSummaryAndCard(benchmark::State& state) {
  const std::string text = plan_result();
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        auto v = json::parse(text);
        // A failed parse would stop early and make the reference too fast, so it ends the run.
        if (!v) std::abort();
        return v->is_object();
      },
      50);
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    const auto parsed = json::parse(text);
    // Points into `parsed`, which must outlive both calls below; null when the parse failed.
    const json::Value* v = parsed ? &*parsed : nullptr;
    const std::string summary = h::summarize_tool_result(text, true, v);
    const auto card = h::extract_plan_card("quarn_save_screen", v);
    if (!card) std::abort();
    return summary.size() + card->plan_id.size();
  });
  state.counters["chars"] = static_cast<double>(text.size());
  // The measured side parses too, so 1.0 would mean that summary and card cost nothing; 300 µs
  // against 200 µs gives 1.5, half a parse on top.
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_ToolResultSummaryAndCard)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(halvane_bench::iterations(50));

constexpr int kSenders = 4;
constexpr int kEach = 10'000;

h::ChatEvent event_of(int i) { return h::DeltaEvent{"片段 " + std::to_string(i)}; }

std::size_t through_queue() {
  boost::asio::io_context ioc;
  auto [sender, receiver] = h::make_event_queue();
  std::size_t received = 0;
  // Nothing runs until ioc.run() below, so events sent before that wait in the queue.
  boost::asio::co_spawn(
      ioc,
      [&receiver, &received]() -> quarn_core::Async<void> {
        while (co_await receiver.next()) ++received;
      },
      boost::asio::detached);
  std::vector<std::thread> threads;
  // Each thread owns a copy of the sender, which goes away with its lambda. The original is
  // dropped right after the loop, because the receiving loop ends only once no sender is left.
  for (int t = 0; t < kSenders; ++t)
    threads.emplace_back([copy = sender] {
      for (int i = 0; i < kEach; ++i) copy.send(event_of(i));
    });
  { h::EventSender dropped = std::move(sender); }
  // Joining on a thread of its own frees this one to receive while the senders are still at work.
  std::thread ends([&] {
    for (auto& t : threads) t.join();
  });
  ioc.run();
  ends.join();
  // A lost event would shorten the time, so the count must be exactly 40,000.
  if (received != static_cast<std::size_t>(kSenders * kEach)) std::abort();
  return received;
}

std::size_t through_mutex_deque() {
  std::mutex mutex;
  std::deque<h::ChatEvent> events;
  // Senders still running, guarded by `mutex`. Each lowers it after its last push, so an empty
  // deque with `live` at 0, both seen under one lock, means that no event can follow.
  int live = kSenders;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Built before the lock is taken, so the lock covers only the push.
        h::ChatEvent e = event_of(i);
        const std::lock_guard lock(mutex);
        events.push_back(std::move(e));
      }
      const std::lock_guard lock(mutex);
      --live;
    });
  std::size_t received = 0;
  for (;;) {
    std::optional<h::ChatEvent> e;
    {
      const std::lock_guard lock(mutex);
      if (!events.empty()) {
        e.emplace(std::move(events.front()));
        events.pop_front();
      } else if (live == 0) {
        break;
      }
    }
    // Empty here means the deque had run dry with senders still live; the lock is already
    // released, so yielding lets them push.
    if (e)
      ++received;
    else
      std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  return received;
}

void BM_EventQueueFourSenders(benchmark::State& state) {
  // Both functions start and join their threads inside the timed call, so that cost is in both
  // times.
  const double reference_ns = halvane_bench::fastest_ns(through_mutex_deque, 10);
  const double best_ns = halvane_bench::best_of_loop(state, through_queue);
  state.counters["events"] = kSenders * kEach;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_EventQueueFourSenders)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(10));

}  // namespace

BENCHMARK_MAIN();
