// The screen document codec on a generated screen of 200 units x 10 points and
// 150 links x 2 points (about 1 MB of pretty text): reading a screen file,
// writing it, the compact screen reply, and the value round trip of partial
// edits. The project store rereads screens on every listing and collection
// step, so each benchmark reports bytes per second of the text it handles.

#include <benchmark/benchmark.h>

#include <string>

#include "core/json/emitter.hpp"
#include "core/screen/screen_json.hpp"
#include "screen_fixture.hpp"

namespace {

namespace qs = quarn_core::screen;

const qs::Screen& screen() {
  static const qs::Screen s = screen_bench::bench_screen();
  return s;
}

const std::string& file_text() {
  static const std::string t = qs::write_screen_file(screen()).value();
  return t;
}

void BM_ReadScreenText(benchmark::State& state) {
  const std::string& text = file_text();
  for (auto _ : state) {
    auto s = qs::read_screen_text(text);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadScreenText)->Unit(benchmark::kMillisecond);

void BM_WriteScreenFile(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t = qs::write_screen_file(screen());
    bytes = t->size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteScreenFile)->Unit(benchmark::kMillisecond);

void BM_WriteScreenCompact(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t = qs::write_screen_compact(screen());
    bytes = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteScreenCompact)->Unit(benchmark::kMillisecond);

// The patch path: screen to value, value back to screen. Bytes are those of
// the compact text of the same value.
void BM_ValueRoundTrip(benchmark::State& state) {
  const std::size_t bytes = quarn_core::json::to_compact(qs::write_screen_value(screen())).size();
  for (auto _ : state) {
    auto s = qs::read_screen_value(qs::write_screen_value(screen()));
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValueRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
