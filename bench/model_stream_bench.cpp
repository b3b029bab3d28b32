// The model client's stream path: the event-stream reader with live-text
// extraction and the chat fold, against a bare line split of the same bytes
// and the JSON parse of each event's data alone; the fold of many tool
// argument pieces; and the memory a 10 MB stream of text deltas holds at its
// peak against the size of the folded reply.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/model/chat_protocol.hpp"
#include "agent/model/event_stream.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/white_space.hpp"
#include "support/smoke.hpp"

namespace {

namespace json = quarn_core::json;
namespace model = quarn_agent::model;

std::string delta_event(std::size_t i) {
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"content\":\"字" +
         std::to_string(i % 100) + " \"},\"finish_reason\":null}]}\n\n";
}

std::string stream_of(std::size_t events) {
  std::string body;
  for (std::size_t i = 0; i < events; ++i) body += delta_event(i);
  body += "data: [DONE]\n\n";
  return body;
}

// What the exchange does with each event: parse once, live text, fold.
std::size_t read_and_fold(std::string_view body, std::size_t piece, std::size_t* peak = nullptr,
                          std::size_t baseline = 0) {
  auto fold = model::make_chat_fold();
  std::size_t delivered = 0;
  const model::DeltaSink sink = [&](std::string_view p) { delivered += p.size(); };
  model::EventStreamReader reader(nullptr, std::size_t{64} << 20, [&](model::StreamEvent&& e) {
    if (quarn_core::text::trim(e.data) == "[DONE]") {
      fold->add(e, nullptr);
    } else if (auto v = json::parse(e.data)) {
      model::chat_live_text(*v, sink);
      fold->add(e, &*v);
    } else {
      fold->add(e, nullptr);
    }
    if (peak != nullptr) {
      const struct mallinfo2 mi = mallinfo2();
      const std::size_t used = mi.uordblks + mi.hblkhd;
      if (used > baseline) *peak = std::max(*peak, used - baseline);
    }
  });
  for (std::size_t at = 0; at < body.size(); at += piece) (void)reader.feed(body.substr(at, piece));
  (void)reader.finish();
  auto reply = fold->finish();
  benchmark::DoNotOptimize(reply);
  return delivered;
}

void BM_ReaderLiveTextAndFold(benchmark::State& state) {
  const std::string body = stream_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(read_and_fold(body, 8192));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReaderLiveTextAndFold)
    ->Arg(halvane_bench::sized(10000, 200))
    ->Unit(benchmark::kMillisecond);

// Anchor of the reader: the lines of the same bytes found with memchr.
void BM_AnchorMemchrLines(benchmark::State& state) {
  const std::string body = stream_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = body.data();
    const char* end = p + body.size();
    while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(lf) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AnchorMemchrLines)
    ->Arg(halvane_bench::sized(10000, 200))
    ->Unit(benchmark::kMillisecond);

std::vector<model::StreamEvent> events_of(std::size_t n) {
  std::vector<model::StreamEvent> events;
  for (std::size_t i = 0; i < n; ++i) {
    std::string e = delta_event(i);
    events.push_back({"", e.substr(6, e.size() - 8)});
  }
  return events;
}

// The fold of the collected events, each parsed once.
void BM_ChatFold(benchmark::State& state) {
  const auto events = events_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(model::fold_chat_stream(events));
}
BENCHMARK(BM_ChatFold)->Arg(halvane_bench::sized(10000, 200))->Unit(benchmark::kMillisecond);

// Anchor of the fold: the JSON core's parse of each event's data alone.
void BM_AnchorParseEachEvent(benchmark::State& state) {
  const auto events = events_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& e : events) benchmark::DoNotOptimize(json::parse(e.data));
  }
}
BENCHMARK(BM_AnchorParseEachEvent)
    ->Arg(halvane_bench::sized(10000, 200))
    ->Unit(benchmark::kMillisecond);

// Argument pieces of one tool call; the time per piece stays flat as the
// count grows when appending is linear.
void BM_ToolArgumentPieces(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<model::StreamEvent> events;
  events.push_back({"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"quarn_save_screen","arguments":""}}]}}]})"});
  for (std::size_t i = 0; i < n; ++i)
    events.push_back({"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"unit\":\"p-101\","}}]}}]})"});
  for (auto _ : state) benchmark::DoNotOptimize(model::fold_chat_stream(events));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ToolArgumentPieces)
    ->Apply(halvane_bench::args<5000, 20000>)
    ->Unit(benchmark::kMillisecond);

// Peak heap held while a 10 MB stream is read, against the folded reply.
void BM_TenMegabyteStreamPeak(benchmark::State& state) {
  std::string body;
  std::size_t i = 0;
  const std::size_t size = halvane_bench::sized(std::size_t{10} << 20, std::size_t{256} << 10);
  while (body.size() < size) body += delta_event(i++);
  body += "data: [DONE]\n\n";
  std::size_t peak = 0;
  std::size_t text = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const struct mallinfo2 mi = mallinfo2();
    peak = 0;
    text = read_and_fold(body, 16384, &peak, mi.uordblks + mi.hblkhd);
  }
  state.counters["stream_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["answer_MiB"] = static_cast<double>(text) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_answer"] = static_cast<double>(peak) / static_cast<double>(text);
}
BENCHMARK(BM_TenMegabyteStreamPeak)
    ->Iterations(halvane_bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
