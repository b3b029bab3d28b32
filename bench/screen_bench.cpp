// The screen document codec on a generated screen of 200 units x 10 points and
// 150 links x 2 points (about 1 MB of pretty text): reading a screen file,
// writing it, the compact screen reply, and the value round trip of partial
// edits. simdjson's DOM parse of the file text is the reference of reading
// speed next to the file write. The project store rereads screens on every listing and collection
// step, so each benchmark reports bytes per second of the text it handles.
//
// The screen queries of every collection tick on the same screen: the copied
// point list against the visit, and unit statuses from live values.

#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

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

void BM_SimdjsonDomScreenText(benchmark::State& state) {
  const std::string& text = file_text();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDomScreenText)->Unit(benchmark::kMillisecond);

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

// Copies every point with its kept keys and owner texts.
void BM_CollectAllPoints(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto points = screen().collect_all_points();
    n = points.size();
    benchmark::DoNotOptimize(points);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK(BM_CollectAllPoints)->Unit(benchmark::kMicrosecond);

// The same sequence without copies; the visitor touches what a tick reads.
void BM_VisitPoints(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::size_t bytes = 0;
    n = 0;
    screen().visit_points([&](const qs::PointWithOwnerRef& e) {
      bytes += e.point.id.size() + e.owner_id.size() + e.owner_name.size();
      ++n;
    });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_VisitPoints)->Unit(benchmark::kMicrosecond);

// 10,000 units with status maps of 8 entries, each given a live value that
// cycles through numbers (two in nine missing the map), booleans and texts.
void BM_StatusFromValue(benchmark::State& state) {
  constexpr std::size_t kStatusUnits = 10'000;
  const std::map<std::string, std::string> map = {
      {"0", "stop"},    {"1", "run"},     {"2", "fault"},      {"3", "maint"},
      {"4", "standby"}, {"5", "offline"}, {"6", "changeover"}, {" true ", "run"}};
  std::vector<qs::Unit> units(kStatusUnits);
  std::vector<qs::PointValue> values;
  values.reserve(kStatusUnits);
  for (std::size_t i = 0; i < kStatusUnits; ++i) {
    units[i].status_map = map;
    switch (i % 3) {
      case 0:
        values.emplace_back(static_cast<double>(i / 3 % 9));
        break;
      case 1:
        values.emplace_back(i % 2 == 0);
        break;
      default:
        values.emplace_back(std::to_string(i % 7) + " ");
        break;
    }
  }
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t i = 0; i < kStatusUnits; ++i) {
      auto word = units[i].status_from_value(values[i]);
      found += word.has_value();
      benchmark::DoNotOptimize(word);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStatusUnits));
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_StatusFromValue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
