// A chat turn and its event stream, each against a bare reference measured in
// the same run (`ratio` = measured / reference):
//   - a turn of 16 rounds through the model seam, each round one tool call
//     answering 24,000 characters of JSON. Against the same work done bare
//     (`ratio`): each round's result read once whole by the JSON core, which
//     telling a well-formed object from other text takes, and the turn's 19
//     trips to a pool thread and back (3 for the store, one per model call).
//     `vs_copies` keeps the older anchor, 16 plain copies of the
//     conversations those calls got (vectors of the same JSON values): the
//     turn copies none, so that is not its work;
//   - the event writer over 10,000 `delta` events of 20 characters, from the
//     event to the bytes of the stream, against the same work done bare
//     (`ratio`): each frame appended under a mutex taken per event, as a
//     send from another thread needs, and the bytes handed on once.
//     `vs_append` keeps the older anchor, one string append loop that
//     produces the same bytes. The events are all sent before the writer
//     starts: sending never waits for it.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/harness/event_queue.hpp"
#include "agent/harness/run_registry.hpp"
#include "agent/harness/turn.hpp"
#include "agent/store/session_store.hpp"
#include "core/async/run_blocking.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/agent_api/chat.hpp"
#include "support/fastest.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace h = quarn_agent::harness;
namespace json = quarn_core::json;
namespace store = quarn_agent::store;
namespace model = quarn_agent::model;

// Large buffers stay in the heap once freed: otherwise whether a run pays
// fresh pages for them depends on what ran before (the append loop alone
// measured 50 us after the turn benchmark and 900 us before it), and the
// ratios would compare page faults, not work.
const bool kSteadyHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// Keeps one session in memory: the turn's store calls cost nothing to speak of.
class MemoryStore final : public store::SessionStore {
 public:
  quarn_core::Result<store::SessionSummary> create_session(std::string_view) override {
    return store::SessionSummary{"s-1", "新对话", 0, "", ""};
  }
  quarn_core::Result<store::SessionSummary> ensure_session(const std::optional<std::string>&,
                                                           std::string_view) override {
    return store::SessionSummary{"s-1", "新对话", 0, "", ""};
  }
  quarn_core::Result<std::vector<store::SessionSummary>> list_sessions() override { return {}; }
  quarn_core::Result<std::optional<store::SessionDetail>> get_session(std::string_view) override {
    return std::optional<store::SessionDetail>();
  }
  quarn_core::Result<std::int64_t> append_message(
      std::string_view, std::string_view, std::string_view,
      const std::vector<store::ToolStepRecord>&, const std::vector<store::PlanCardRecord>&,
      const std::vector<store::WidgetCardRecord>&) override {
    return 1;
  }
  quarn_core::Result<std::vector<json::Value>> recent_chat_history(std::string_view,
                                                                   std::size_t) override {
    return std::vector<json::Value>{};
  }
  quarn_core::Status mark_plan_card_status(std::string_view, std::string_view, std::string_view,
                                           const std::optional<std::string>&) override {
    return {};
  }
  quarn_core::Result<bool> delete_session(std::string_view) override { return false; }
};

// Asks for one tool in every round and keeps what each call was handed.
class ToolEveryRound final : public h::ModelCaller {
 public:
  mutable std::mutex mutex;
  mutable std::vector<json::Array> seen;
  bool keep = false;

  quarn_core::Result<model::ModelReply> ask_streaming(
      const model::Model&, const json::Array& messages, const json::Array&, std::uint32_t,
      const model::StopFlag&, const model::DeltaSink&) const override {
    if (keep) {
      const std::lock_guard lock(mutex);
      seen.push_back(messages);
    }
    json::Object call{{"id", "c"},
                      {"type", "function"},
                      {"function", json::Object{{"name", "quarn_list_tags"}, {"arguments", "{}"}}}};
    return model::ModelReply{
        json::Object{{"role", "assistant"},
                     {"content", ""},
                     {"tool_calls", json::Array{json::Value(std::move(call))}}},
        {}};
  }
};

// A tag listing of 24,000 characters, the JSON text the MCP tools answer with.
std::string tag_listing() {
  std::string text = R"({"summary":"共 400 个位号","tags":[)";
  for (int i = 0; text.size() < 23'950; ++i) {
    if (i) text += ',';
    text += R"({"name":"T)" + std::to_string(i) + R"(","unit":"℃","value":12.5})";
  }
  text += "]}";
  return text;
}

class BigResult final : public h::AgentToolHost {
 public:
  std::string text = tag_listing();
  std::vector<h::ToolSpec> tool_specs() const override {
    return {{"quarn_list_tags", "位号", "", json::Object{}}};
  }
  quarn_core::Async<h::ToolCallResult> call_tool(std::string, json::Value) const override {
    co_return h::ToolCallResult{true, text};
  }
};

std::size_t bytes_of(const json::Array& messages) {
  std::size_t n = 0;
  for (const json::Value& m : messages) n += json::to_compact(m).size();
  return n;
}

void run_one_turn(const std::shared_ptr<const h::ModelCaller>& caller,
                  const std::shared_ptr<store::SessionStore>& sessions,
                  const std::shared_ptr<h::RunRegistry>& runs,
                  const std::shared_ptr<const h::AgentToolHost>& host) {
  auto [sender, receiver] = h::make_event_queue();
  model::Model m;
  m.supports_tools = true;
  h::TurnInputs in{sessions,          runs, host, caller, std::move(m), {}, std::nullopt, "看看",
                   std::move(sender), {}};
  halvane_test::run_awaitable(h::run_turn(std::move(in)));
  while (receiver.try_next()) {
  }
}

void BM_TurnOf16Rounds(benchmark::State& state) {
  auto sessions = std::make_shared<MemoryStore>();
  auto runs = std::make_shared<h::RunRegistry>();
  auto host = std::make_shared<const BigResult>();
  auto recorder = std::make_shared<ToolEveryRound>();
  recorder->keep = true;
  run_one_turn(recorder, sessions, runs, host);
  if (recorder->seen.size() != h::kMaxRounds) std::abort();
  std::size_t copied = 0;
  for (const json::Array& conversation : recorder->seen) copied += bytes_of(conversation);

  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        std::size_t n = 0;
        for (const json::Array& conversation : recorder->seen) {
          json::Array copy = conversation;
          n += copy.size();
          benchmark::DoNotOptimize(copy.data());
        }
        return n;
      },
      20);
  const auto bare_turn = [&]() -> quarn_core::Async<std::size_t> {
    std::size_t n = 0;
    for (int i = 0; i < 3; ++i) n += co_await quarn_core::run_blocking([] { return 1; });
    for (std::uint64_t round = 0; round < h::kMaxRounds; ++round) {
      n += co_await quarn_core::run_blocking([] { return 1; });
      if (!json::skip_document(host->text)) std::abort();
    }
    co_return n;
  };
  const double same_work_ns = halvane_bench::fastest_ns(
      [&] { return halvane_test::run_awaitable(bare_turn()); }, 20);
  auto caller = std::make_shared<const ToolEveryRound>();
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    run_one_turn(caller, sessions, runs, host);
    return 0;
  });
  state.counters["bytes_copied"] = static_cast<double>(copied);
  state.counters["best_us"] = best_ns / 1e3;
  state.counters["reference_us"] = same_work_ns / 1e3;
  state.counters["ratio"] = best_ns / same_work_ns;
  state.counters["copies_us"] = reference_ns / 1e3;
  state.counters["vs_copies"] = best_ns / reference_ns;
}
BENCHMARK(BM_TurnOf16Rounds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(20));

// The floor the turn's thread hops set: its 20 trips to the blocking pool and
// back (4 store calls, 16 model calls) with nothing to do there.
void BM_TurnHopsAlone(benchmark::State& state) {
  auto hops = []() -> quarn_core::Async<int> {
    int n = 0;
    for (int i = 0; i < 20; ++i) n += co_await quarn_core::run_blocking([] { return 1; });
    co_return n;
  };
  const double best_ns =
      halvane_bench::best_of_loop(state, [&] { return halvane_test::run_awaitable(hops()); });
  state.counters["best_us"] = best_ns / 1e3;
}
BENCHMARK(BM_TurnHopsAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(20));

void BM_EventWriter(benchmark::State& state) {
  constexpr int kEvents = 10'000;
  const std::string piece = "abcdefghij0123456789";
  const std::string frame = "data: {\"type\":\"delta\",\"text\":\"" + piece + "\"}\n\n";
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        std::string out;
        for (int i = 0; i < kEvents; ++i) out.append(frame);
        return out.size();
      },
      50);
  std::mutex mutex;
  const double same_work_ns = halvane_bench::fastest_ns(
      [&] {
        std::string queued;
        for (int i = 0; i < kEvents; ++i) {
          const std::lock_guard lock(mutex);
          queued.append(frame);
        }
        std::string out;
        out += queued;
        return out.size();
      },
      50);
  std::size_t written = 0;
  double best_ns = 1e300;
  for (auto _ : state) {
    // The events exist before they are sent: making them is not the writer's work.
    std::vector<h::ChatEvent> events(kEvents, h::ChatEvent(h::DeltaEvent{piece}));
    const auto t0 = std::chrono::steady_clock::now();
    auto [sender, receiver] = h::make_event_queue();
    for (h::ChatEvent& e : events) sender.send(std::move(e));
    { auto gone = std::move(sender); }
    auto stream =
        halvane::agent_api::chat_event_stream(std::move(receiver), std::chrono::seconds(15));
    auto drain =
        [](std::shared_ptr<halvane::http::BodyStream> s) -> quarn_core::Async<std::string> {
      std::string out;
      while (auto piece = co_await s->next()) out += *piece;
      co_return out;
    };
    const std::string out = halvane_test::run_awaitable(drain(std::move(stream)));
    const auto t1 = std::chrono::steady_clock::now();
    written = out.size();
    best_ns = std::min(best_ns, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  if (written != frame.size() * kEvents) std::abort();
  state.counters["bytes"] = static_cast<double>(written);
  state.counters["best_us"] = best_ns / 1e3;
  state.counters["reference_us"] = same_work_ns / 1e3;
  state.counters["ratio"] = best_ns / same_work_ns;
  state.counters["append_us"] = reference_ns / 1e3;
  state.counters["vs_append"] = best_ns / reference_ns;
}
BENCHMARK(BM_EventWriter)->Unit(benchmark::kMillisecond)->Iterations(halvane_bench::iterations(20));

}  // namespace

BENCHMARK_MAIN();
