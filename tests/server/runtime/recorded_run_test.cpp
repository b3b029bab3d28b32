// A recorded simulated run through the collection loop's own pass, compared
// tick by tick with a golden digest: every screen's stored snapshot (what the
// live route answers), the frames two open sessions receive, the live values
// of every tag (what the tag list shows), the active alarms, and at the end
// the rows of every database the run wrote (alarm history, history day
// files, equipment segments and counters). Any change of a value, quality,
// time, calculated result, alarm transition, history row, segment or frame
// byte shows as the first tick whose digest differs.
//
// The project: 6 screens of 3 units of 12 points (one in ten calculated,
// some scaled, some with limits the walk crosses), calculated tags off the
// screens in chains with a cycle, a parse failure and a missing reference,
// internal and unpolled tags, a status tag per screen that flips its unit
// between run and stop, rules with delays, deadbands, devices and captured
// tags, an on-change and a periodic history group, and one equipment per
// screen. The tag table, the rules and one screen are rewritten during the
// run. The clock moves 1 s per tick.
//
// HALVANE_WRITE_GOLDEN=1 writes the golden file instead of comparing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "core/record/write.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/latest_values.hpp"
#include "server/runtime/screen_subscription.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::runtime::LiveMessage;
using halvane::runtime::ScreenSubscription;
using halvane_test::ProjectDir;
using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::PointValue;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

constexpr std::size_t kScreens = 6;
constexpr std::size_t kUnits = 3;
constexpr std::size_t kPerUnit = 12;
constexpr std::size_t kOnScreens = kScreens * kUnits * kPerUnit;
constexpr std::size_t kOffScreenCalc = 60;
constexpr int kTicks = 600;
// 2026-01-01 09:00 at +8 h, inside the day shift for the whole run.
constexpr std::int64_t kStartMs = 1'767'229'200'000;

std::string t_name(std::size_t i) { return fmt::format("T{:04}", i); }
std::string c_name(std::size_t i) { return fmt::format("C{:03}", i); }
std::string status_name(std::size_t s) { return fmt::format("S_{:02}", s); }
std::string screen_id(std::size_t s) { return fmt::format("s{:02}", s); }

TagDef calc(std::string name, std::string formula) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.kind = TagKind::calc;
  t.expression = std::move(formula);
  return t;
}

// `revised`: the table as rewritten during the run, one formula changed and
// one calculated tag added.
std::vector<TagDef> tag_table(bool revised) {
  std::vector<TagDef> out;
  for (std::size_t i = 0; i < kOnScreens; ++i) {
    if (i % 10 == 9) {
      TagDef t = calc(t_name(i), i % 20 == 9 ? fmt::format("{} * 2 + 1", t_name(i - 1))
                                             : fmt::format("abs({} - 50) / 3", t_name(i - 2)));
      if (i % 30 == 9) t.decimals = 2;
      out.push_back(std::move(t));
      continue;
    }
    TagDef t = halvane_test::tag_named(t_name(i));
    if (i % 7 == 3) {
      t.scale = 0.5;
      t.offset = 1.0;
      t.decimals = 1;
    }
    out.push_back(std::move(t));
  }
  for (std::size_t k = 0; k < kOffScreenCalc; ++k) {
    std::string formula;
    if (k == 0) formula = fmt::format("{} + {}", t_name(1), t_name(2));
    else if (k == 7) formula = fmt::format("{} +", t_name(3));            // does not parse
    else if (k == 11) formula = c_name(12) + " + 1";                       // a cycle with 12
    else if (k == 12) formula = c_name(11) + " - 1";
    else if (k == 13) formula = c_name(11) + " * 2";                       // depends on it
    else if (k == 17) formula = "NOPE_01 + 1";                            // missing name
    else if (k == 19) formula = fmt::format("{} / ({} - {})", t_name(5), t_name(6), t_name(6));
    else if (k == 23) formula = fmt::format("if({} > 50 && {} < 50, 1, 0)", t_name(4), t_name(8));
    else if (k == 29) formula = fmt::format("max({}, min(I_01, {}))", c_name(28), t_name(10));
    else formula = fmt::format("{} + {} * 0.5", c_name(k - 1), t_name(k * 11 % kOnScreens));
    if (revised && k == 5) formula = fmt::format("{} - {}", t_name(20), t_name(21));
    out.push_back(calc(c_name(k), std::move(formula)));
  }
  if (revised) out.push_back(calc(c_name(kOffScreenCalc), fmt::format("{} * 3", c_name(5))));
  for (std::size_t s = 0; s < kScreens; ++s)
    out.push_back(calc(status_name(s), fmt::format("if({} > 50, 1, 0)", t_name(s * kUnits * kPerUnit))));
  for (int k = 1; k <= 5; ++k) {
    TagDef t = halvane_test::tag_named(fmt::format("I_{:02}", k));
    t.kind = TagKind::internal;
    t.initial_value = PointValue(10.0 * k);
    out.push_back(std::move(t));
    out.push_back(halvane_test::tag_named(fmt::format("U_{:02}", k)));  // on no screen
  }
  return out;
}

// `grown`: the screen as rewritten during the run, one unit more.
Screen screen_of(std::size_t s, bool grown) {
  halvane_test::ScreenBuilder b(screen_id(s), fmt::format("画面 {}", s));
  for (std::size_t u = 0; u < kUnits; ++u) {
    std::vector<std::string> names;
    const std::size_t first = (s * kUnits + u) * kPerUnit;
    for (std::size_t i = first; i < first + kPerUnit; ++i) names.push_back(t_name(i));
    b.unit(fmt::format("u{}", u), fmt::format("设备 {}", u), names);
  }
  if (grown) b.unit("u9", "新设备", {"U_01", "U_02", c_name(3)});
  Screen screen = b.build();
  screen.units[0].status_tag = status_name(s);
  for (auto& unit : screen.units)
    for (std::size_t p = 0; p < unit.points.size(); ++p) {
      auto& point = unit.points[p];
      point.value = 50.0;
      point.sp = 50.0;
      point.unit = "℃";
      if (p % 9 == 4) {  // the definition outside the band: the walk crosses hi
        point.lo = 40.0;
        point.hi = 49.9;
      }
    }
  auto& counter = screen.units[1].points.emplace_back();
  counter.id = fmt::format("{}-count", screen.id);
  counter.label = "产量";
  counter.kind = "count";
  counter.value = 0.0;
  counter.tag = fmt::format("U_{:02}", s % 5 + 1);
  return screen;
}

// `revised`: the rules as rewritten during the run, a few gone and one limit moved.
std::vector<AlarmRule> rules_of(bool revised) {
  std::vector<AlarmRule> out;
  for (std::size_t i = 0; i < kOnScreens; i += 5) {
    if (revised && i % 35 == 0) continue;
    const std::size_t k = i / 5;
    AlarmRule r = halvane_test::rule_on(fmt::format("r{:03}", k), t_name(i));
    r.condition = k % 3 == 1 ? AlarmCondition::low : AlarmCondition::high;
    r.threshold = r.condition == AlarmCondition::low ? 49.6 : 50.4;
    if (revised && k == 4) r.threshold = 50.2;
    r.deadband = k % 2 == 0 ? 0.2 : 0.0;
    r.delay_sec = static_cast<std::uint32_t>(k % 4 == 0 ? 0 : k % 4 == 1 ? 2 : 5);
    r.message = fmt::format("超限 {}", k);
    r.enabled = k % 17 != 3;
    const std::size_t screen = i / (kUnits * kPerUnit);
    const std::size_t unit = i % (kUnits * kPerUnit) / kPerUnit;
    if (k % 2 == 0) {
      r.device_screen_id = screen_id(screen);
      r.device_unit_id = fmt::format("u{}", unit);
      r.device_name = fmt::format("设备 {}", unit);
    }
    if (k % 5 == 0) r.snapshot_tags = {t_name(i + 1), c_name(1)};
    out.push_back(std::move(r));
  }
  AlarmRule on_calc = halvane_test::rule_on("r_calc", t_name(19));  // 2 × T0018 + 1
  on_calc.threshold = 101.0;
  on_calc.deadband = 0.3;
  out.push_back(std::move(on_calc));
  return out;
}

std::vector<HistoryGroup> groups_of() {
  HistoryGroup changes = halvane_test::group_named("g_change");
  for (std::size_t i = 0; i < kOnScreens; i += 3) changes.tags.push_back(t_name(i));
  changes.deadband = 0.3;
  changes.min_interval_sec = 2;
  changes.heartbeat_sec = 30;
  HistoryGroup periodic = halvane_test::group_named("g_periodic");
  periodic.mode = HistoryMode::periodic;
  periodic.interval_sec = 10;
  for (std::size_t k = 0; k < 10; ++k) periodic.tags.push_back(c_name(k));
  periodic.tags.insert(periodic.tags.end(), {t_name(9), "I_02", "U_03", status_name(0)});
  return {changes, periodic};
}

OeeProjectConfig oee_of() {
  OeeProjectConfig config;
  for (std::size_t s = 0; s < kScreens; ++s) {
    auto e = halvane_test::equipment_of(screen_id(s), "u0");
    e.run_tag = status_name(s);
    e.output_tag = fmt::format("U_{:02}", s % 5 + 1);
    config.equipments.push_back(std::move(e));
  }
  config.equipments.push_back(halvane_test::equipment_of(screen_id(0), "u1"));
  return config;
}

// 64-bit FNV-1a, shown as its low 32 bits.
class Digest {
 public:
  void add(std::string_view s) {
    for (const char c : s) {
      h_ ^= static_cast<unsigned char>(c);
      h_ *= 0x100000001b3ULL;
    }
    add_byte(0);
  }
  [[nodiscard]] std::string hex() const { return fmt::format("{:08x}", h_ & 0xffffffffULL); }

 private:
  void add_byte(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001b3ULL;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Alarm ids carry a per-process salt and sequence; only their time stays.
std::string without_alarm_ids(const std::string& text) {
  static const std::regex id("alm-([0-9]+)-[0-9a-f]+-[0-9]+");
  return std::regex_replace(text, id, "alm-$1");
}

// Every row of every table, each row's columns joined, rows sorted; `counts`
// gets the number of rows per table.
std::string database_rows(const fs::path& path, std::map<std::string, std::size_t>& counts) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<unreadable>";
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                     &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  std::string out;
  for (const std::string& table : tables) {
    if (table.starts_with("sqlite_")) continue;
    std::vector<std::string> rows;
    sqlite3_prepare_v2(db, fmt::format("SELECT * FROM \"{}\"", table).c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* text = sqlite3_column_text(st, c);
        row += text ? reinterpret_cast<const char*>(text) : "<null>";
        row += '|';
      }
      rows.push_back(without_alarm_ids(row));
    }
    sqlite3_finalize(st);
    std::sort(rows.begin(), rows.end());
    counts[table] += rows.size();
    out += table + ":\n";
    for (const std::string& row : rows) out += row + "\n";
  }
  sqlite3_close(db);
  return out;
}

class RecordedRun {
 public:
  RecordedRun() {
    const ProjectDir project(dir_.data_dir());
    project.tags(tag_table(false));
    for (std::size_t s = 0; s < kScreens; ++s) project.screen(screen_of(s, false));
    project.alarms(rules_of(false));
    project.history(groups_of());
    project.oee(oee_of());
    state_ = halvane_test::make_app_state(dir_, {.clock = &clock_, .program_engines = true});
    sessions_.push_back(halvane::runtime::subscribe_screen(state_->runtime, screen_id(0)));
    sessions_.push_back(halvane::runtime::subscribe_screen(state_->runtime, screen_id(1)));
  }

  // Runs every tick; one line per tick and one per database.
  std::vector<std::string> run() {
    std::vector<std::string> lines;
    const ProjectDir project(dir_.data_dir());
    for (int tick = 1; tick <= kTicks; ++tick) {
      if (tick == 200) project.tags(tag_table(true));
      if (tick == 300) project.alarms(rules_of(true));
      if (tick == 400) project.screen(screen_of(2, true));
      clock_.advance(std::chrono::seconds(1));
      halvane_test::run_awaitable(halvane::runtime::poll_screens(*state_->runtime));
      lines.push_back(fmt::format("{} {} {} {} {}", tick, snapshots(), frames(), values(), alarms()));
    }
    if (auto flushed = state_->runtime->oee.lock()->flush_open_segments(); !flushed)
      ADD_FAILURE() << flushed.error().joined();
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.data_dir()))
      // The chat sessions' database is no output of the pass.
      if (entry.path().extension() == ".sqlite" &&
          entry.path().filename() != "agent-sessions.sqlite")
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      Digest d;
      d.add(database_rows(file, rows_));
      lines.push_back(fmt::format("{} {}", fs::relative(file, dir_.data_dir()).generic_string(),
                                  d.hex()));
    }
    return lines;
  }

  // Rows per table of the databases, after run().
  [[nodiscard]] const std::map<std::string, std::size_t>& rows() const { return rows_; }

 private:
  std::string snapshots() {
    Digest d;
    const auto store = state_->runtime->realtime.lock();
    for (std::size_t s = 0; s < kScreens; ++s) {
      const auto snapshot = store->shared_snapshot(screen_id(s));
      if (!snapshot) {
        d.add("<none>");
        continue;
      }
      std::string text;
      quarn_collect::realtime::append_live(text, *snapshot);
      d.add(text);
    }
    return d.hex();
  }

  std::string frames() {
    Digest d;
    for (ScreenSubscription& session : sessions_) {
      int count = 0;
      while (auto got = session.receiver().try_recv()) {
        if (const auto* message = std::get_if<LiveMessage>(&*got)) d.add((*message)->text());
        else d.add("<not a frame>");
        ++count;
      }
      d.add(std::to_string(count));
    }
    return d.hex();
  }

  std::string values() {
    Digest d;
    auto tags = state_->runtime->files->tags(dir_.data_dir(),
                                            state_->runtime->screen_cache->version());
    if (!tags) return "<no tags>";
    const auto live = halvane_test::run_awaitable(
        halvane::runtime::latest_values(*state_->runtime, **tags));
    for (const auto& [name, value] : live) d.add(quarn_core::record::to_compact(value));
    return d.hex();
  }

  std::string alarms() {
    Digest d;
    const auto engine = state_->runtime->alarms.lock();
    for (auto alarm : engine->active_alarms()) {
      alarm.id.clear();
      d.add(quarn_core::record::to_compact(alarm));
    }
    d.add(std::to_string(engine->history_total()));
    return d.hex();
  }

  halvane_test::TempDir dir_;
  halvane_test::ManualClock clock_{kStartMs};
  std::shared_ptr<halvane::AppState> state_;
  std::vector<ScreenSubscription> sessions_;
  std::map<std::string, std::size_t> rows_;
};

const fs::path kGolden = fs::path(HALVANE_TESTS_DIR) / "server/runtime/recorded_run.golden";

TEST(RecordedRun, EveryTickMatchesTheGolden) {
  RecordedRun run;
  std::vector<std::string> lines = run.run();
  // The run reaches every output it digests: alarms raised and recovered,
  // history rows, state segments as statuses flip.
  for (const auto& [table, least] : std::map<std::string, std::size_t>{
           {"alarm_history", 20}, {"samples", 200}, {"equipment_state_segments", 20}}) {
    const auto it = run.rows().find(table);
    EXPECT_GE(it == run.rows().end() ? 0 : it->second, least) << table;
  }
  if (const char* write = std::getenv("HALVANE_WRITE_GOLDEN"); write && std::string(write) == "1") {
    std::ofstream out(kGolden);
    for (const std::string& line : lines) out << line << "\n";
    GTEST_SKIP() << "wrote " << kGolden;
  }
  std::ifstream in(kGolden);
  ASSERT_TRUE(in) << "missing " << kGolden;
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);) golden.push_back(line);
  ASSERT_EQ(golden.size(), lines.size());
  // The first differing line is the one to read: later ones follow from it.
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(golden[i], lines[i]) << "line " << i + 1 << " (tick snapshots frames values alarms)";
}

}  // namespace
