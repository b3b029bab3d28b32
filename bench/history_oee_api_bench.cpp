// The history and equipment-statistics reads the console polls, in-process
// over the program's engines, after the first alarm evaluation (so the
// collection request is only its check):
//
// - GET /api/history/query for 3 tags over one day of 1 s samples, 600
//   points each. The reference is query_series of the same tags and range
//   called directly on the engine, then the compact JSON of the series; the
//   ratio shows what the tag table, the range parsing and the reply add.
// - GET /api/oee/summary of the last day of the OEE dashboard benchmark's
//   database, with its 10 screens on disk. The reference is query_dashboard
//   of the same date called directly, then to_value of the summary; the
//   ratio shows what the configuration reload, the screen listing and the
//   reply add.
//
// `ratio` is the endpoint's best time per call over the reference's, the two
// timed in turn in every iteration of the same run. The history size
// argument 100000 stands for the full day and is left out of the smoke run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/record/write.hpp"
#include "core/screen/screen_json.hpp"
#include "server/app/build_app.hpp"
#include "server/history_api/history_api.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/oee_api/oee_api.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/bench_data_dir.hpp"
#include "support/history_days.hpp"
#include "support/oee_bench_db.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = quarn_history::history_store;
namespace hp = halvane::project;
namespace db = halvane_bench::oee_db;

constexpr std::int64_t kFull = 100000;
constexpr std::int64_t kDaySamples = 86'400;
// 2024-03-10 00:00 in Shanghai: the day before the clock's today.
constexpr std::int64_t kHistoryDay = 1'710'000'000'000;
constexpr std::uint64_t kMaxPoints = 600;
const std::vector<std::string> kTags = {"Line1.TT101", "Line1.PT102", "Line1.FT103"};

// Wall time held at the OEE database's "now", so both engines and the
// endpoints see the same day; names still get distinct nanoseconds.
class HeldClock final : public quarn_core::Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override { return db::kNow; }
  [[nodiscard]] std::int64_t now_ns() const override { return db::kNow * 1'000'000 + ++ns_; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  [[nodiscard]] quarn_core::LocalTime local_time(std::int64_t epoch_ms) const override {
    return quarn_core::local_time_of(epoch_ms);
  }

 private:
  mutable std::atomic<std::int64_t> ns_{0};
};

const HeldClock& held_clock() {
  static const HeldClock clock;
  return clock;
}

void must(const quarn_core::Status& s) {
  if (!s) throw std::runtime_error(s.error().joined());
}

// The state over `dir` as the program builds it, with `oee` in place of the
// OEE engine it opened when given; collected as far as request_collect is
// concerned.
std::shared_ptr<halvane::AppState> open_state(
    const fs::path& dir, std::unique_ptr<quarn_history::oee_store::OeeEngine> oee = nullptr) {
  halvane::runtime::AppSetup setup;
  setup.clock = &held_clock();
  auto built = halvane::runtime::build_state(dir, std::nullopt, "console", std::move(setup));
  if (!built) throw std::runtime_error(built.error().joined());
  if (oee) (*built)->runtime->oee.install(std::move(oee));
  (*built)->runtime->alarms_evaluated.store(true);
  return std::move(*built);
}

halvane::http::Response call(halvane::AppState& state, const std::string& target,
                             quarn_core::Async<halvane::http::Response> (*handler)(
                                 const halvane::AppState&, halvane::http::Request&)) {
  halvane::http::Request request("GET", target);
  return halvane_test::run_awaitable(handler(state, request));
}

// Each iteration times one endpoint call and one reference call, so load
// on the machine falls on both alike; the best of each is kept.
template <class Endpoint, class Reference>
void measure(benchmark::State& state, Endpoint endpoint, Reference reference) {
  using Steady = std::chrono::steady_clock;
  const auto ns = [](Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
  };
  double best_endpoint = 1e300;
  double best_reference = 1e300;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    bytes = endpoint();
    const auto t1 = Steady::now();
    benchmark::DoNotOptimize(reference());
    const auto t2 = Steady::now();
    best_endpoint = std::min(best_endpoint, ns(t0, t1));
    best_reference = std::min(best_reference, ns(t1, t2));
  }
  state.counters["endpoint_ms"] = best_endpoint / 1e6;
  state.counters["reference_ms"] = best_reference / 1e6;
  state.counters["ratio"] = best_endpoint / best_reference;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

struct HistoryProject {
  halvane_bench::DataDir dir;
  std::shared_ptr<halvane::AppState> state;
  std::vector<quarn_core::tag_table::TagDef> tags;
  std::int64_t start_ms = kHistoryDay;
  std::int64_t end_ms = 0;
  std::string target;

  explicit HistoryProject(std::int64_t per_tag) {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    for (std::size_t k = 0; k < kTags.size(); ++k) {
      auto& t = tags.emplace_back();
      t.name = kTags[k];
      t.desc = fmt::format("{}号测点", k + 1);
      t.unit = "°C";
      t.lo = 0.0;
      t.hi = 200.0;
    }
    halvane::project::ProjectFileCache seeded;
    must(hp::save_tags(dir.path(), tags, seeded));
    const fs::path history = dir.path() / "data" / "history";
    fs::create_directories(history);
    halvane_bench::fill_history_day(history, kHistoryDay, per_tag, kTags);
    end_ms = kHistoryDay + (per_tag - 1) * 1000;
    target = fmt::format("/api/history/query?tags={}&start_ms={}&end_ms={}",
                         fmt::join(kTags, ","), start_ms, end_ms);
    state = open_state(dir.path());
  }
};

HistoryProject& history_project(std::int64_t per_tag) {
  static std::map<std::int64_t, std::unique_ptr<HistoryProject>> made;
  auto& p = made[per_tag];
  if (!p) p = std::make_unique<HistoryProject>(per_tag);
  return *p;
}

void BM_HistoryQuery(benchmark::State& state) {
  const std::int64_t per_tag = state.range(0) == kFull ? kDaySamples : state.range(0);
  HistoryProject& p = history_project(per_tag);
  halvane::runtime::CollectRuntime& rt = *p.state->runtime;

  std::size_t reference_bytes = 0;
  const auto reference = [&] {
    std::vector<hs::HistorySeries> series;
    {
      const auto engine = rt.history.lock();
      for (const auto& t : p.tags) {
        auto s = engine->query_series(t.name, t.desc, t.unit, p.start_ms, p.end_ms, kMaxPoints);
        if (!s || s->raw_count != static_cast<std::uint64_t>(per_tag))
          throw std::runtime_error("the reference read the wrong samples");
        series.push_back(std::move(*s));
      }
    }
    reference_bytes = quarn_core::record::to_compact(series).size();
    return reference_bytes;
  };
  std::size_t bytes = 0;
  measure(
      state,
      [&] {
        const halvane::http::Response reply =
            call(*p.state, p.target, &halvane::history_api::query);
        if (reply.status() != 200) throw std::runtime_error("the query failed");
        bytes = reply.body_text().size();
        return bytes;
      },
      reference);
  // The reply is the series plus its range and flags, never less.
  if (bytes < reference_bytes) state.SkipWithError("the reply lacks the series");
}
BENCHMARK(BM_HistoryQuery)->Apply(halvane_bench::args<2000, kFull>)->Unit(benchmark::kMillisecond);

struct OeeProject {
  halvane_bench::DataDir dir;
  db::Database data;
  std::shared_ptr<halvane::AppState> state;

  OeeProject() {
    data = db::build(dir.path() / "data" / "oee.sqlite");
    if (!data.error.empty()) throw std::runtime_error(data.error);
    halvane::project::ProjectFileCache seeded;
    must(hp::save_oee_config(dir.path(), data.config, seeded));
    write_screens();
    // The engine holding the open segments replaces the one start-up opened
    // over the same file.
    state = open_state(dir.path(), std::move(data.engine));
  }

  void write_screens() const {
    namespace qs = quarn_core::screen;
    for (int s = 0; s < db::kEquipments / db::kEquipmentsPerScreen; ++s) {
      qs::Screen screen;
      screen.id = fmt::format("line{}", s);
      screen.title = fmt::format("{}号线", s);
      screen.archetype = "process";
      for (int u = 0; u < db::kEquipmentsPerScreen; ++u) {
        const int i = s * db::kEquipmentsPerScreen + u;
        qs::Unit& unit = screen.units.emplace_back();
        unit.id = fmt::format("machine{:03}", i);
        unit.name = fmt::format("{}号机", i);
        unit.kind = "machine";
      }
      const fs::path file = dir.path() / "project" / "screens" / screen.id / "screen.json";
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *qs::write_screen_file(screen) << "\n";
    }
  }
};

OeeProject& oee_project() {
  static OeeProject p;
  return p;
}

void BM_OeeSummary(benchmark::State& state) {
  OeeProject& p = oee_project();
  halvane::runtime::CollectRuntime& rt = *p.state->runtime;
  const std::optional<std::string> date = std::string(db::kLastDate);

  const std::string target = fmt::format("/api/oee/summary?date={}", db::kLastDate);
  measure(
      state,
      [&] {
        const halvane::http::Response reply = call(*p.state, target, &halvane::oee_api::summary);
        if (reply.status() != 200) throw std::runtime_error("the summary failed");
        return reply.body_text().size();
      },
      [&] {
        auto summary = rt.oee.lock()
                           ->query_dashboard(p.data.config, date, std::nullopt, std::nullopt,
                                             rt.clock.now_ms());
        if (!summary || summary->equipments.size() != db::kEquipments)
          throw std::runtime_error("the reference dashboard is incomplete");
        return quarn_core::record::to_value(*summary).as_object().size();
      });
}
BENCHMARK(BM_OeeSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
