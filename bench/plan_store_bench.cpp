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

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs/write_file_atomic.hpp"
#include "screen_fixture.hpp"
#include "server/app/build_app.hpp"
#include "server/app_state.hpp"
#include "server/backup/backup_store.hpp"
#include "server/changes/refresh.hpp"
#include "server/changes/screen_delete.hpp"
#include "server/os/read_file.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/persisted_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "server/plans/preview_plan.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/pump_screens.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = halvane::plans;
using halvane_bench::fastest_ns;

const std::size_t kBodyLimit = halvane_bench::sized<std::size_t>(2 * 1024 * 1024, 256 * 1024);
// The argument kFull stands for the size reported; the smoke run, which
// leaves it out, runs a few.
constexpr std::int64_t kFull = 100000;

int sized(const benchmark::State& state, int full) {
  return state.range(0) == kFull ? full : static_cast<int>(state.range(0));
}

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
    auto card = store.create_card("save_screen", mp::PlanAction(big_action()));
    if (!card || !card->file) std::abort();
    return card->id.size();
  });
  const fs::path target = data.path() / "pending-plans" / "anchor.json";
  const double anchor = fastest_ns(
      [&] { return quarn_core::fs::write_file_atomic(target, line, true).has_value(); }, 5);
  state.counters["bytes"] = static_cast<double>(line.size());
  state.counters["vs_atomic_write"] = ours / anchor;
}
BENCHMARK(BM_CreatePlanCard)->Unit(benchmark::kMillisecond);

void BM_ReloadPlans(benchmark::State& state) {
  const int plans = sized(state, 64);
  halvane_bench::DataDir data;
  const fs::path dir = data.path() / "pending-plans";
  {
    mp::PlanStore store(dir);
    for (int i = 0; i < plans; ++i) {
      auto card = store.create_card("save_screen", mp::PlanAction(big_action()));
      if (!card || !card->file) std::abort();
    }
  }
  mp::PlanStore store(dir);
  const double ours = halvane_bench::best_of_loop(state, [&] {
    store.reload();
    if (store.size() != static_cast<std::size_t>(plans)) std::abort();
    return store.size();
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
BENCHMARK(BM_ReloadPlans)->Apply(halvane_bench::args<2, kFull>)->Unit(benchmark::kMillisecond);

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
  const auto others = static_cast<std::size_t>(sized(state, 499));
  for (std::size_t i = 0; i < others; ++i) write_screen(data_dir, fmt::format("s{}", i), i);
  auto built = halvane::runtime::build_state(data_dir, std::nullopt, "console", {});
  if (!built) std::abort();
  const halvane::AppState& app = **built;

  double ours = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    write_screen(data_dir, "victim", others);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto deleted = halvane::changes::delete_screen_with_backup(app, "victim", true);
    const auto t1 = std::chrono::steady_clock::now();
    if (!deleted) state.SkipWithError(deleted.error().joined().c_str());
    ours = std::min(ours, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  write_screen(data_dir, "victim", others);
  const double anchor = fastest_ns(
      [&] {
        return halvane::backup::make_backup(*app.backup_caches, data_dir,
                                            quarn_core::backup::BackupKind::manual)
            .has_value();
      },
      3);
  state.counters["vs_make_backup"] = ours / anchor;
}
BENCHMARK(BM_DeleteScreenWithBackup)
    ->Apply(halvane_bench::args<20, kFull>)
    ->Unit(benchmark::kMillisecond);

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
  const std::size_t tags = halvane_bench::sized<std::size_t>(5000, 250);
  const std::size_t calc = halvane_bench::sized<std::size_t>(200, 20);
  const std::size_t upserts = halvane_bench::sized<std::size_t>(2000, 100);
  std::vector<qt::TagDef> table;
  for (std::size_t i = 0; i < tags; ++i) {
    qt::TagDef& t = table.emplace_back();
    t.name = fmt::format("T{:04}", i);
    t.desc = fmt::format("测点 {}", i);
    t.unit = "℃";
    if (i >= tags - calc) {
      t.kind = qt::TagKind::calc;
      t.expression = fmt::format("T{:04} + T{:04} * 2", i - (tags - calc), i - (tags - calc) + 1);
    }
  }
  halvane::project::ProjectFileCache seeded;
  if (!halvane::project::save_tags(data_dir, table, seeded)) std::abort();
  mp::request::UpsertTags request;
  for (std::size_t i = 0; i < upserts; ++i) {
    qt::TagDef t;
    t.name = i < upserts / 2 ? fmt::format("T{:04}", i * 4) : fmt::format("N{:04}", i);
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
        auto card = app->plans->create_card(
            "upsert_tags", mp::PlanAction(mp::PersistedAction(mp::UpsertTags{request.tags})));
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
  // Every tag shows on 20 points in both runs.
  const std::size_t tags = halvane_bench::sized<std::size_t>(2000, 40);
  const std::size_t screens = halvane_bench::sized<std::size_t>(100, 2);
  halvane_bench::write_pump_screens(data_dir, screens, 200, 2,
                                    [&](std::size_t n) { return fmt::format("T{:04}", n % tags); });
  std::vector<qt::TagDef> table;
  for (std::size_t i = 0; i < tags; ++i) table.emplace_back().name = fmt::format("T{:04}", i);
  halvane::project::ProjectFileCache seeded;
  if (!halvane::project::save_tags(data_dir, table, seeded)) std::abort();
  if (!halvane::project::save_alarm_rules(data_dir, {}, seeded)) std::abort();
  if (!halvane::project::save_history_config(data_dir, {}, seeded)) std::abort();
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


// ---------------------------------------------------------------------------
// The apply of a rename_tag plan: 100 screens of 200 units that all show the
// renamed tag, 5,000 tags (100 of them calculated), 500 alarm rules, 100
// history groups and 100 OEE equipments; every screen and the four project
// files are rewritten in one atomic save. The refreshes after the lock are
// left out: what is timed is what the project lock is held for. Anchor:
// save_screen_with_config of the same screens and files alone
// ("vs_combined_save"). "sync_share" is the part of the apply spent in the
// file and folder syncs of those writes, from the same writes timed with and
// without their syncs.

namespace {

namespace hp = halvane::project;

const std::size_t kRenameScreens = halvane_bench::sized<std::size_t>(100, 3);
const std::size_t kRenameUnits = halvane_bench::sized<std::size_t>(200, 20);
const std::size_t kRenameTags = halvane_bench::sized<std::size_t>(5'000, 500);
const std::size_t kRenameRules = halvane_bench::sized<std::size_t>(500, 20);
const std::size_t kRenameGroups = halvane_bench::sized<std::size_t>(100, 4);

// Unit 0 of every screen shows the renamed tag; the other points spread over
// the table.
std::string rename_tag_of(std::size_t n, std::string_view renamed) {
  if (n % kRenameUnits == 0) return std::string(renamed);
  return "T" + std::to_string(n % (kRenameTags - 1));
}

void write_rename_project(const fs::path& data_dir, std::string_view renamed) {
  halvane_bench::write_pump_screens(data_dir, kRenameScreens, kRenameUnits, 1,
                                    [&](std::size_t n) { return rename_tag_of(n, renamed); });
  std::vector<hp::TagDef> tags;
  for (std::size_t i = 0; i + 1 < kRenameTags; ++i) {
    hp::TagDef& t = tags.emplace_back();
    t.name = "T" + std::to_string(i);
    t.desc = "工艺变量 " + std::to_string(i);
    t.unit = "MPa";
    if (i % 50 == 49) {
      t.kind = quarn_core::tag_table::TagKind::calc;
      t.expression = fmt::format("T{} * 2 + {}", i - 1, i % 100 == 99 ? renamed : "1");
    }
  }
  tags.emplace_back().name = std::string(renamed);
  std::vector<hp::AlarmRule> rules;
  for (std::size_t i = 0; i < kRenameRules; ++i) {
    hp::AlarmRule& r = rules.emplace_back();
    r.id = "rule-" + std::to_string(i);
    r.name = "高限报警 " + std::to_string(i);
    r.tag = i == 0 ? std::string(renamed) : tags[i * 9].name;
    r.threshold = 8.5;
  }
  std::vector<hp::HistoryGroup> groups;
  for (std::size_t i = 0; i < kRenameGroups; ++i) {
    hp::HistoryGroup& g = groups.emplace_back();
    g.id = "grp-" + std::to_string(i);
    g.name = "归档组 " + std::to_string(i);
    for (std::size_t k = 0; k < 50; ++k) g.tags.push_back(tags[i * 49 + k].name);
    if (i == 0) g.tags.emplace_back(renamed);
  }
  quarn_core::oee::OeeProjectConfig oee;
  for (std::size_t i = 0; i < kRenameScreens; ++i) {
    hp::EquipmentOeeConfig& e = oee.equipments.emplace_back();
    e.screen_id = "screen-" + std::to_string(i);
    e.unit_id = "unit-1";
    e.id = e.canonical_key();
    e.device_name = "设备 " + std::to_string(i);
    e.run_tag = i == 0 ? std::string(renamed) : tags[i].name;
  }
  halvane::project::ProjectFileCache seeded;
  if (!hp::save_tags(data_dir, tags, seeded) || !hp::save_alarm_rules(data_dir, rules, seeded) ||
      !hp::save_history_config(data_dir, groups, seeded) ||
      !hp::save_oee_config(data_dir, oee, seeded))
    std::abort();
}

// Every file the rename writes, with its bytes as they stand.
std::vector<std::pair<fs::path, std::string>> rename_files(const fs::path& data_dir) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (std::size_t s = 0; s < kRenameScreens; ++s) {
    const fs::path p = data_dir / "project" / "screens" / fmt::format("screen-{}", s) / "screen.json";
    files.emplace_back(p, *halvane::os::read_file(p));
  }
  for (const char* name : {"tags.json", "alarms.json", "history.json", "oee.json"}) {
    const fs::path p = data_dir / "project" / name;
    files.emplace_back(p, *halvane::os::read_file(p));
  }
  return files;
}

// The program's refresh without its collection pass.
class NoCollectRefresh final : public halvane::changes::Refresh {
 public:
  explicit NoCollectRefresh(const halvane::AppState& app)
      : real_(halvane::changes::runtime_refresh(app.runtime, app.data_dir)) {}
  quarn_core::Async<void> collect_now() override { co_return; }
  quarn_core::Async<void> reevaluate_alarms() override { co_await real_->reevaluate_alarms(); }
  void notify_config_changed() override { real_->notify_config_changed(); }
  void remove_screen_state(std::string_view id) override { real_->remove_screen_state(id); }
  quarn_core::Async<quarn_core::Result<halvane::runtime::CollectConfig>> apply_collect_config(
      halvane::runtime::CollectConfig settings, halvane::project::ProjectChange with) override {
    co_return co_await real_->apply_collect_config(std::move(settings), std::move(with));
  }

 private:
  std::shared_ptr<halvane::changes::Refresh> real_;
};

void BM_ApplyRenameTag(benchmark::State& state) {
  halvane_bench::DataDir data;
  const fs::path data_dir = data.path() / "data";
  write_rename_project(data_dir, "FLOW_A");
  auto built = halvane::runtime::build_state(data_dir, std::nullopt, "console", {});
  if (!built) std::abort();
  // The refresh after the lock is left out: what is timed is how long the lock is held.
  halvane::AppState& app = **built;
  app.refresh = std::make_shared<NoCollectRefresh>(app);

  boost::asio::io_context ioc;
  const std::array<std::string_view, 2> names{"FLOW_A", "FLOW_B"};
  std::size_t round = 0;
  double ours = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string_view from = names[round % 2];
    const std::string_view to = names[(round + 1) % 2];
    ++round;
    auto card = app.plans->create_card(
        "rename_tag", mp::PersistedAction(mp::RenameTag{std::string(from), std::string(to)}));
    if (!card) std::abort();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto applied = halvane_test::run_awaitable(ioc, mp::apply_plan(app, card->id));
    const auto t1 = std::chrono::steady_clock::now();
    if (!applied) {
      state.SkipWithError(applied.error().joined().c_str());
      return;
    }
    if (applied->details.as_object().find("touched_screens")->as_array().size() != kRenameScreens)
      std::abort();
    ours = std::min(ours, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }

  auto screens = hp::load_all_screens(data_dir);
  auto tags = hp::load_tags(data_dir);
  auto rules = hp::load_alarm_rules(data_dir);
  auto groups = hp::load_history_config(data_dir);
  auto oee = hp::load_oee_config(data_dir);
  if (!screens || !tags || !rules || !groups || !oee) std::abort();
  hp::ScreenSummaryCache summaries;
  const double save = fastest_ns(
      [&] {
        return hp::save_screen_with_config(data_dir, *screens, *tags, *rules, *groups, *oee,
                                           summaries)
            .has_value();
      },
      5);

  const auto files = rename_files(data_dir);
  const quarn_core::fs::SyncCalls no_sync{[](int) { return 0; }, [](const fs::path&) {}};
  auto write_all = [&](const quarn_core::fs::SyncCalls& sync) {
    bool ok = true;
    for (const auto& [path, bytes] : files)
      ok = quarn_core::fs::write_file_atomic(path, bytes, true, std::nullopt, sync).has_value() && ok;
    return ok;
  };
  const double synced = fastest_ns([&] { return write_all(quarn_core::fs::system_sync_calls()); }, 5);
  const double unsynced = fastest_ns([&] { return write_all(no_sync); }, 5);

  state.counters["apply_ms"] = ours / 1e6;
  state.counters["vs_combined_save"] = ours / save;
  state.counters["sync_ms"] = (synced - unsynced) / 1e6;
  state.counters["sync_share"] = (synced - unsynced) / ours;
}
BENCHMARK(BM_ApplyRenameTag)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(3))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
