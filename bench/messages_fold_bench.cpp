// The messages-protocol stream fold over one tool-use block streamed in many
// input pieces plus a run of text deltas: each event's data parsed and folded
// as the exchange does, against the JSON parse of each event's data alone.
// The input pieces are joined per block and parsed once at the end, so the
// ratio stays flat as the piece count grows.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/model/call_types.hpp"
#include "agent/model/messages_protocol.hpp"
#include "core/json/reader.hpp"
#include "support/smoke.hpp"

namespace {

namespace json = quarn_core::json;
namespace model = quarn_agent::model;

// stream_of builds the whole event list before timing starts, using input_delta to wrap each
// tool-input fragment as an event. Both benchmarks take the same list for a given argument and
// report items as events, so the difference in their time per item is the cost of folding on top
// of parsing. With 5000 pieces the list holds 7008 events: the pieces, 2000 text deltas and 8
// framing events.
constexpr std::size_t kTextDeltas = 2000;

// The fragment becomes a JSON string inside the event, so quotes and backslashes get a backslash:
// "value 3", turns into \"value 3\",. Control characters are not escaped, so a piece must not
// contain them.
std::string input_delta(const std::string& piece) {
  std::string escaped;
  for (const char c : piece) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
         escaped + "\"}}";
}

std::vector<model::StreamEvent> stream_of(std::size_t pieces) {
  std::vector<model::StreamEvent> events;
  events.push_back({"message_start",
                    R"({"type":"message_start","message":{"id":"m","content":[],"usage":{"input_tokens":9}}})"});
  events.push_back({"content_block_start",
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})"});
  events.push_back({"content_block_delta", input_delta(R"({"items":[)")});
  // Each piece ends in a comma, so the array stays open until the "end" element closes it. Two
  // pieces join to {"items":["value 0","value 1","end"]}; without that last element the joined
  // text would not parse.
  for (std::size_t i = 0; i < pieces; ++i)
    events.push_back({"content_block_delta", input_delta("\"value " + std::to_string(i) + "\",")});
  events.push_back({"content_block_delta", input_delta(R"("end"]})")});
  events.push_back({"content_block_stop", R"({"type":"content_block_stop","index":0})"});
  events.push_back({"content_block_start",
                    R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"});
  for (std::size_t i = 0; i < kTextDeltas; ++i)
    events.push_back({"content_block_delta",
                      R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"字)" +
                          std::to_string(i % 100) + " \"}}"});
  events.push_back({"message_delta",
                    R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":40}})"});
  events.push_back({"message_stop", R"({"type":"message_stop"})"});
  return events;
}

void BM_MessagesFold(benchmark::State& state) {
  const auto events = stream_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh fold per iteration keeps one reply's state out of the next.
    auto fold = model::make_anthropic_fold();
    for (const auto& e : events) {
      const auto v = json::parse(e.data);
      // The pointer refers to this pass's local v and dies with it; a failed parse is passed as
      // null.
      fold->add(e, v ? &*v : nullptr);
    }
    auto folded = fold->finish();
    if (!folded) state.SkipWithError(folded.error().message().c_str());
    benchmark::DoNotOptimize(folded);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_MessagesFold)->Apply(halvane_bench::args<5000, 10000>)->Unit(benchmark::kMillisecond);

void BM_AnchorParseEachEvent(benchmark::State& state) {
  const auto events = stream_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& e : events) {
      auto v = json::parse(e.data);
      // Keeps the compiler from dropping a parse whose result is otherwise unused.
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_AnchorParseEachEvent)
    ->Apply(halvane_bench::args<5000, 10000>)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
