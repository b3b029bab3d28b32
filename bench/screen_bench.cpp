// The screen document codec on a generated screen of 200 units x 10 points and
// 150 links x 2 points (about 1 MB of pretty text): reading a screen file,
// writing it, the compact screen reply, and the value round trip of partial
// edits. simdjson's DOM parse of the file text is the reference of reading
// speed next to the file write. The project store rereads screens on every listing and collection
// step, so each benchmark reports bytes per second of the text it handles.
//
// The screen queries of every collection tick on the same screen: the copied
// point list against the visit, and unit statuses from live values.
//
// The design engine on the same screen: the structural check, which every
// save pays next to the file write (`ratio` over write_screen_file), and
// partial edits of one and of ten ops (`ratio` over one bare value round
// trip): a patch converts once whatever the number of ops.

#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/screen/screen_json.hpp"
#include "design/patch/patch_screen.hpp"
#include "design/validate/validate_screen.hpp"
#include "screen_fixture.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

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
  const std::size_t kStatusUnits = halvane_bench::sized<std::size_t>(10'000, 200);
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

using halvane_bench::fastest_ns;

// Best of the timed loop, in nanoseconds per call.
void BM_ValidateScreen(benchmark::State& state) {
  if (auto messages = quarn_design::validate::validate_screen(screen()); !messages.empty())
    state.SkipWithError(messages.front().c_str());
  const double reference_ns = fastest_ns([] { return qs::write_screen_file(screen()); }, 20);
  const double best_ns =
      halvane_bench::best_of_loop(state, [] { return quarn_design::validate::validate_screen(screen()); });
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_ValidateScreen)->Unit(benchmark::kMicrosecond);

namespace json = quarn_core::json;

// One bind_tags op over every unit point's id.
json::Array one_op() {
  json::Object tags;
  for (const qs::Unit& u : screen().units) {
    for (const qs::PointDef& p : u.points) tags.insert_or_assign(p.id, " " + p.id + "_NEW ");
  }
  return {json::Object{{"op", "bind_tags"}, {"tags", std::move(tags)}}};
}

std::string unit_id(std::size_t i) { return "unit-" + std::to_string(i); }

// Ten ops of the mixed kinds an assistant sends in one edit.
json::Array ten_ops() {
  using screen_bench::kUnits;
  json::Array ops = one_op();
  ops.emplace_back(json::Object{{"op", "set_meta"}, {"title", "改后画面"}, {"theme", "light"}});
  ops.emplace_back(json::Object{{"op", "upsert_unit"},
                                {"unit", json::Object{{"id", "unit-5"}, {"name", "主泵"}}}});
  ops.emplace_back(json::Object{
      {"op", "upsert_unit"},
      {"unit", json::Object{{"id", "unit-new"}, {"name", "新设备"}, {"kind", "valve"}}}});
  ops.emplace_back(json::Object{
      {"op", "upsert_link"},
      {"link",
       json::Object{{"from", unit_id(kUnits - 1)}, {"to", "unit-new"}, {"medium", "water"}}}});
  ops.emplace_back(
      json::Object{{"op", "remove_link"}, {"from", "unit-10"}, {"to", "unit-11"}});
  ops.emplace_back(
      json::Object{{"op", "upsert_group"},
                   {"group", json::Object{{"id", "group-new"},
                                          {"kind", "train"},
                                          {"members", json::Array{unit_id(kUnits * 3 / 4),
                                                                  unit_id(kUnits * 3 / 4 + 1)}}}}});
  ops.emplace_back(json::Object{{"op", "remove_group"}, {"id", "group-19"}});
  ops.emplace_back(json::Object{{"op", "remove_unit"}, {"id", unit_id(kUnits - 2)}});
  ops.emplace_back(json::Object{
      {"op", "bind_tags"},
      {"unit_status_tags", json::Object{{"unit-1", json::Object{{"tag", "U1_STATE"}}}}}});
  return ops;
}

void patch_bench(benchmark::State& state, const json::Array& ops) {
  if (auto patched = quarn_design::patch::patch_screen(screen(), ops); !patched)
    state.SkipWithError(patched.error().message().c_str());
  const double reference_ns =
      fastest_ns([] { return qs::read_screen_value(qs::write_screen_value(screen())); }, 20);
  const double best_ns =
      halvane_bench::best_of_loop(state, [&] { return quarn_design::patch::patch_screen(screen(), ops); });
  state.counters["ops"] = static_cast<double>(ops.size());
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}

void BM_PatchScreenOneOp(benchmark::State& state) { patch_bench(state, one_op()); }
BENCHMARK(BM_PatchScreenOneOp)->Unit(benchmark::kMillisecond);

void BM_PatchScreenTenOps(benchmark::State& state) { patch_bench(state, ten_ops()); }
BENCHMARK(BM_PatchScreenTenOps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
