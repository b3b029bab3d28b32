// The pending-plan store and the screen delete, each against the file work
// that dominates it, measured in the same run:
// - registering a save_screen plan just under the 2 MiB body limit, against
//   the atomic write of the same bytes ("vs_atomic_write": what the lock, the
//   purge, the id and the encoding add to the synced write);
// - reloading 64 such plan files, against reading their bytes alone
//   ("vs_read_bytes": the decoding's share);
// - deleting one screen of a 500-screen project with the real backup package,
//   against the backup alone ("vs_make_backup"); the whole time is how long
//   the delete holds the project lock.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "screen_fixture.hpp"
#include "server/app/build_app.hpp"
#include "server/app_state.hpp"
#include "server/mcp_plan/preview_plan.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "support/pump_screens.hpp"
#include "support/run_awaitable.hpp"
#include "server/backup/backup_store.hpp"
#include "server/mcp_plan/persisted_plan.hpp"
#include "server/mcp_plan/plan_store.hpp"
#include "server/mcp_plan/screen_delete.hpp"
#include "server/os/read_file.hpp"
#include "server/project/write_file_atomic.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = halvane::mcp_plan;
using halvane_bench::fastest_ns;

constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// The fixture screen grown by copies of its units until the plan line is just
// under the body limit.
mp::SaveScreen big_save() {
  const quarn_core::screen::Screen base = screen_bench::bench_screen();
  auto with_copies = [&](std::size_t copies) {
    mp::SaveScreen save{base, true};
    for (std::size_t c = 0; c < copies; ++c) {
      quarn_core::screen::Unit u = base.units[c % base.units.size()];
      u.id += "-c" + std::to_string(c);
      save.screen.units.push_back(std::move(u));
    }
    return save;
  };
  auto size_of = [](const mp::SaveScreen& s) {
    return mp::encode_persisted_plan({"plan-120000-0001-0000000000000000", "save_screen",
                                      1'767'225'600'000, s})
        ->size();
  };
  const std::size_t bare = size_of(with_copies(0));
  const std::size_t per_unit = size_of(with_copies(10)) - bare;
  std::size_t copies = (kBodyLimit - bare) * 10 / per_unit;
  while (copies > 0 && size_of(with_copies(copies)) > kBodyLimit) copies -= 5;
  return with_copies(copies);
}

const mp::PersistedAction& big_action() {
  static const mp::PersistedAction action(big_save());
  return action;
}

void BM_CreatePlanCard(benchmark::State& state) {
  halvane_bench::DataDir data;
  mp::PlanStore store(data.path() / "pending-plans");
  const std::string line =
      mp::encode_persisted_plan({"plan-120000-0001-0000000000000000", "save_screen",
                                 1'767'225'600'000, big_action()})
          .value();
  const double ours = halvane_bench::best_of_loop(state, [&] {
    auto card = mp::create_plan_card(store, "save_screen", mp::PlanAction(big_action()));
    if (!card || !card->file) std::abort();
    return card->id.size();
  });
  const fs::path target = data.path() / "pending-plans" / "anchor.json";
  const double anchor = fastest_ns(
      [&] { return halvane::project::write_file_atomic(target, line, true).has_value(); }, 5);
  state.counters["bytes"] = static_cast<double>(line.size());
  state.counters["vs_atomic_write"] = ours / anchor;
}
BENCHMARK(BM_CreatePlanCard)->Unit(benchmark::kMillisecond);

void BM_ReloadPlans(benchmark::State& state) {
  halvane_bench::DataDir data;
  const fs::path dir = data.path() / "pending-plans";
  {
    mp::PlanStore store(dir);
    for (int i = 0; i < 64; ++i) {
      auto card = mp::create_plan_card(store, "save_screen", mp::PlanAction(big_action()));
      if (!card || !card->file) std::abort();
    }
  }
  mp::PlanStore store(dir);
  const double ours = halvane_bench::best_of_loop(state, [&] {
    mp::reload_plans(store);
    if (store.table.size() != 64) std::abort();
    return store.table.size();
  });
  const double anchor = fastest_ns(
      [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) n += halvane::os::read_file(e.path())->size();
        return n;
      },
      5);
  state.counters["vs_read_bytes"] = ours / anchor;
}
BENCHMARK(BM_ReloadPlans)->Unit(benchmark::kMillisecond);

std::string screen_text(std::string_view id, std::size_t index) {
  std::string units;
  for (std::size_t u = 0; u < 24; ++u) {
    if (u) units += ",";
    std::string points;
    for (std::size_t p = 0; p < 4; ++p) {
      if (p) points += ",";
      points += fmt::format(
          R"({{"id":"u{0}-p{1}","label":"测点 {1}","value":{2},"unit":"℃","tag":"S{3}_U{0}_P{1}"}})",
          u, p, 20 + p, index);
    }
    units += fmt::format(
        R"({{"id":"u{0}","name":"设备 {0}","kind":"pump","status_tag":"S{1}_U{0}_RUN","points":[{2}]}})",
        u, index, points);
  }
  return fmt::format(R"({{"id":"{}","title":"工艺画面 {}","archetype":"process","units":[{}]}})",
                     id, index, units);
}

void write_screen(const fs::path& data_dir, const std::string& id, std::size_t index) {
  const fs::path file = data_dir / "project" / "screens" / id / "screen.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << screen_text(id, index);
}

void BM_DeleteScreenWithBackup(benchmark::State& state) {
  halvane_bench::DataDir data;
  const fs::path data_dir = data.path() / "data";
  for (std::size_t i = 0; i < 499; ++i) write_screen(data_dir, fmt::format("s{}", i), i);
  auto built = halvane::runtime::build_state(data_dir, std::nullopt, "console", {});
  if (!built) std::abort();
  const halvane::AppState& app = **built;

  double ours = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    write_screen(data_dir, "victim", 499);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto deleted = mp::delete_screen_with_backup(app, "victim", true);
    const auto t1 = std::chrono::steady_clock::now();
    if (!deleted) state.SkipWithError(deleted.error().joined().c_str());
    ours = std::min(ours, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  write_screen(data_dir, "victim", 499);
  const double anchor = fastest_ns(
      [&] {
        return halvane::backup::make_backup(data_dir, quarn_core::backup::BackupKind::manual)
            .has_value();
      },
      3);
  state.counters["vs_make_backup"] = ours / anchor;
}
BENCHMARK(BM_DeleteScreenWithBackup)->Unit(benchmark::kMillisecond);

}  // namespace

// The previews assistants run again and again before they apply, each against
// the work no preview can skip, measured in the same run:
// - upsert_tags of 2,000 tags (1,000 updates, 1,000 new) into a 5,000-tag
//   table with 200 calculated tags, against loading that table and storing
//   the resulting plan ("vs_load_and_store": what the per-tag checks and the
//   formula check over the merge with the system tags add);
// - rename_tag over 100 screens of 200 units, against loading all screens
//   ("vs_load_screens": what the rest of the reference set and the reference
//   scan add to reading the project).
namespace {

namespace qt = quarn_core::tag_table;

std::shared_ptr<const halvane::AppState> preview_state(const fs::path& data_dir) {
  auto built = halvane::runtime::build_state(data_dir, std::nullopt, "console", {});
  if (!built) std::abort();
  return std::move(*built);
}

mp::PlanResult run_preview(boost::asio::io_context& ioc, const mp::PlanRequest& request,
                           const halvane::AppState& app) {
  auto result = halvane_test::run_awaitable(ioc, mp::preview_plan(request, app));
  if (!result || !result->executable) std::abort();
  return std::move(*result);
}

void BM_PreviewUpsertTags(benchmark::State& state) {
  halvane_bench::DataDir data;
  const fs::path data_dir = data.path() / "data";
  std::vector<qt::TagDef> table;
  for (std::size_t i = 0; i < 5000; ++i) {
    qt::TagDef& t = table.emplace_back();
    t.name = fmt::format("T{:04}", i);
    t.desc = fmt::format("测点 {}", i);
    t.unit = "℃";
    if (i >= 4800) {
      t.kind = qt::TagKind::calc;
      t.expression = fmt::format("T{:04} + T{:04} * 2", i - 4800, i - 4799);
    }
  }
  if (!halvane::project::save_tags(data_dir, table)) std::abort();
  mp::request::UpsertTags request;
  for (std::size_t i = 0; i < 2000; ++i) {
    qt::TagDef t;
    t.name = i < 1000 ? fmt::format("T{:04}", i * 4) : fmt::format("N{:04}", i);
    t.desc = fmt::format("新描述 {}", i);
    t.unit = "kPa";
    request.tags.push_back(std::move(t));
  }
  const auto app = preview_state(data_dir);
  const mp::PlanRequest plan_request(request);
  boost::asio::io_context ioc;

  const double ours = halvane_bench::best_of_loop(
      state, [&] { return run_preview(ioc, plan_request, *app).plan_id->size(); });
  const double anchor = fastest_ns(
      [&] {
        auto loaded = halvane::project::load_tags(data_dir);
        if (!loaded) std::abort();
        auto card = mp::create_plan_card(*app->plans, "upsert_tags",
                                         mp::PlanAction(mp::PersistedAction(mp::UpsertTags{request.tags})));
        if (!card || !card->file) std::abort();
        return loaded->size() + card->id.size();
      },
      20);  // the synced plan write varies most: as many tries as the loop gets
  state.counters["vs_load_and_store"] = ours / anchor;
}
BENCHMARK(BM_PreviewUpsertTags)->Unit(benchmark::kMillisecond);

void BM_PreviewRenameTag(benchmark::State& state) {
  halvane_bench::DataDir data;
  const fs::path data_dir = data.path() / "data";
  constexpr std::size_t kTags = 2000;
  halvane_bench::write_pump_screens(data_dir, 100, 200, 2,
                                    [](std::size_t n) { return fmt::format("T{:04}", n % kTags); });
  std::vector<qt::TagDef> table;
  for (std::size_t i = 0; i < kTags; ++i) table.emplace_back().name = fmt::format("T{:04}", i);
  if (!halvane::project::save_tags(data_dir, table)) std::abort();
  if (!halvane::project::save_alarm_rules(data_dir, {})) std::abort();
  if (!halvane::project::save_history_config(data_dir, {})) std::abort();
  const auto app = preview_state(data_dir);
  const mp::PlanRequest request(mp::request::RenameTag{"T0007", "T0007_NEW"});
  boost::asio::io_context ioc;
  run_preview(ioc, request, *app);  // seeds oee.json from the screens once

  const double ours = halvane_bench::best_of_loop(state, [&] {
    const mp::PlanResult result = run_preview(ioc, request, *app);
    // 100 screens, 200 units of 2 points: 40,000 points over 2,000 tags.
    if (result.impact.as_object().find("references")->as_array().size() != 20) std::abort();
    return result.summary.size();
  });
  const double anchor = fastest_ns(
      [&] {
        auto screens = halvane::project::load_all_screens(data_dir);
        if (!screens) std::abort();
        return screens->size();
      },
      5);
  state.counters["vs_load_screens"] = ours / anchor;
}
BENCHMARK(BM_PreviewRenameTag)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
