// The end of a pass over the real realtime store and the real alarm, history
// and OEE engines (or fakes behind their interfaces where a failure or a call
// is to be seen): status tags, alarm marks, recording, the broadcast, and the
// runtime queries and re-evaluation the endpoints call.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "alarm/engine/stored_alarm_engine.hpp"
#include "collect/realtime/screen_live.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "server/app/build_app.hpp"
#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/alarm_tick.hpp"
#include "server/support/pass_files.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/runtime/screen_subscription.hpp"
#include "support/app/make_app_state.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::runtime::AlarmRules;
using halvane::runtime::CollectRuntime;
using halvane::runtime::HistoryGroups;
using halvane_test::ScreenBuilder;
using quarn_alarm::engine::ActiveAlarm;
using quarn_alarm::engine::AlarmEngine;
using quarn_alarm::engine::DeviceStatuses;
using quarn_collect::realtime::LiveAlarm;
using quarn_collect::realtime::LivePoint;
using quarn_collect::realtime::LiveUnit;
using quarn_collect::realtime::ScreenLive;
using quarn_core::alarm::AlarmRule;
using quarn_core::alarm::AlarmSeverity;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using namespace std::chrono_literals;

// The snapshot a pass builds for `screen`: every point, every unit running.
ScreenLive snapshot_of(const Screen& screen) {
  ScreenLive live;
  // The visit takes in points on links as well as on units: a screen with a link point gets an
  // entry for it, which the tests below look up by id.
  screen.visit_points([&](const quarn_core::screen::PointWithOwnerRef& p) {
    LivePoint point;
    point.id = p.point.id;
    point.tag = p.point.tag.value_or("");
    live.points.emplace(point.id, std::move(point));
  });
  for (const auto& unit : screen.units) {
    LiveUnit entry;
    entry.id = unit.id;
    entry.status = "run";
    live.units.emplace(unit.id, std::move(entry));
  }
  return live;
}

ActiveAlarm alarm_on(std::string tag, AlarmSeverity severity = AlarmSeverity::medium) {
  ActiveAlarm a;
  // The id and name are built from the tag before the tag is moved away; moved first, it would
  // leave them with an unspecified string. For "T" they are "r-T" and "规则 T", which the expected
  // list entries rely on.
  a.rule_id = "r-" + tag;
  a.rule_name = "规则 " + tag;
  a.tag = std::move(tag);
  a.severity = severity;
  a.current_value = 9.0;
  a.limit_value = 1.5;
  a.unit = "℃";
  a.message = "超限";
  return a;
}

// Takes the alarm by value, so it can wrap a fresh alarm_on(...). The ids are set even when empty,
// and an empty string is not the same as no device unit: a test that needs none resets the field
// afterwards.
ActiveAlarm with_device(ActiveAlarm a, std::string screen, std::string unit,
                        std::string name = "") {
  a.device_screen_id = std::move(screen);
  a.device_unit_id = std::move(unit);
  a.device_name = std::move(name);
  return a;
}

// s1: unit u1 "泵一" with points on T and on nothing (u1-free), unit u2 "泵二"
// without points, and a link whose point is bound to L.
Screen mapped_screen() {
  Screen s = ScreenBuilder("s1").unit("u1", "泵一", {"T"}).unit("u2", "泵二");
  auto& free = s.units[0].points.emplace_back();
  free.id = "u1-free";
  free.label = "备用";
  auto& link = s.links.emplace_back();
  link.from = "u1";
  link.to = "u2";
  auto& lp = link.points.emplace_back();
  lp.id = "link-L";
  // The blanks matter: an alarm on "L" has to find this point, which works only if the tag is
  // trimmed before the match.
  lp.tag = " L ";
  return s;
}

TEST(DevicePointMap, AlarmsReachTheirPointsAndUnits) {
  struct Row {
    const char* name;
    std::vector<ActiveAlarm> alarms;
    std::map<std::string, std::optional<std::string>> marks;  // point -> mark
    std::vector<LiveAlarm> list;
    std::map<std::string, bool> has_alarm;
  };
  // Fills in what alarm_on sets: value 9.0, limit 1.5, ℃ and the message. Rows on another tag pass
  // their own label, because the label is the rule's name.
  const auto entry = [](std::string point, std::string owner, std::string owner_name,
                        std::string level, std::string label = "规则 T") {
    return LiveAlarm{std::move(point),
                     std::move(owner),
                     std::move(owner_name),
                     std::move(label),
                     9.0,
                     "℃",
                     1.5,
                     std::move(level),
                     "超限"};
  };
  // A point is found by tag, a device by screen and unit. In the first row both alarms are listed
  // but the mark stays high. Where both match, the entry names the alarm's device as owner, yet
  // has_alarm goes to the unit holding the marked point: u1 is flagged although u2 owns the entry.
  // Without a device name the point's own unit name is shown. Where the device is on this screen
  // but no point matches, its unit is flagged and the tag serves as point id. A link point flags
  // neither unit.
  const std::vector<Row> rows = {
      {"high then low on one tag",
       {alarm_on("T", AlarmSeverity::high), alarm_on("T", AlarmSeverity::low)},
       {{"u1-T", "high"}, {"link-L", std::nullopt}},
       {entry("u1-T", "u1", "泵一", "high"), entry("u1-T", "u1", "泵一", "low")},
       {{"u1", true}, {"u2", false}}},
      {"device only: the tag names the point",
       {with_device(alarm_on("Z"), "s1", "u2")},
       {{"u1-T", std::nullopt}},
       {entry("Z", "u2", "泵二", "medium", "规则 Z")},
       {{"u1", false}, {"u2", true}}},
      {"another screen's device, its tag not here",
       {with_device(alarm_on("Q"), "s2", "u1")},
       {{"u1-T", std::nullopt}},
       {},
       {{"u1", false}, {"u2", false}}},
      {"tag and device match, named device",
       {with_device(alarm_on("T"), "s1", "u2", "一号泵")},
       {{"u1-T", "medium"}},
       {entry("u1-T", "u2", "一号泵", "medium")},
       {{"u1", true}, {"u2", false}}},
      {"tag and device match, device unnamed",
       {with_device(alarm_on("T"), "s1", "u2")},
       {{"u1-T", "medium"}},
       {entry("u1-T", "u2", "泵一", "medium")},
       {{"u1", true}, {"u2", false}}},
      {"tag match, device elsewhere",
       {with_device(alarm_on("T"), "s2", "u2", "别处")},
       {{"u1-T", "medium"}},
       {entry("u1-T", "u1", "泵一", "medium")},
       {{"u1", true}, {"u2", false}}},
      {"a link point, tag trimmed",
       {alarm_on("L", AlarmSeverity::critical)},
       {{"link-L", "critical"}, {"u1-T", std::nullopt}},
       {entry("link-L", "link_0", "u1→u2", "critical", "规则 L")},
       {{"u1", false}, {"u2", false}}},
      {"device naming no screen, empty tag",
       {with_device(alarm_on(""), "ghost", "u1")},
       {{"u1-T", std::nullopt}},
       {},
       {{"u1", false}, {"u2", false}}},
  };
  const Screen screen = mapped_screen();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScreenLive live = snapshot_of(screen);
    live.points.at("u1-T").alarm = "low";  // a stale mark of the last pass
    // Rows that expect no mark on u1-T also show the old "low" being cleared, since a mark is
    // rebuilt from the alarms given and not added to.
    halvane::runtime::device_point_map(screen, live, row.alarms);
    for (const auto& [point, mark] : row.marks)
      EXPECT_EQ(live.points.at(point).alarm, mark) << point;
    EXPECT_EQ(live.alarms, row.list);
    for (const auto& [unit, flag] : row.has_alarm)
      EXPECT_EQ(live.units.at(unit).has_alarm, flag) << unit;
  }
}

// With no alarms passed in, the marks of tagged points are cleared and their entries dropped,
// while a point bound to no tag keeps both. What is kept still flags u1, so has_alarm does not
// depend on the passed alarms alone.
TEST(DevicePointMap, MarksOfUntaggedPointsSurvive) {
  const Screen screen = mapped_screen();
  ScreenLive live = snapshot_of(screen);
  live.points.at("u1-free").alarm = "low";
  live.points.at("u1-T").alarm = "high";
  const LiveAlarm kept{"u1-free", "u1", "泵一", "备用", 1.0, "", 0.5, "low", "限值"};
  live.alarms = {LiveAlarm{"u1-T", "u1", "泵一", "旧", 1.0, "", 0.5, "high", ""}, kept};
  halvane::runtime::device_point_map(screen, live, {});
  EXPECT_EQ(live.points.at("u1-free").alarm, "low");
  EXPECT_EQ(live.points.at("u1-T").alarm, std::nullopt);
  EXPECT_EQ(live.alarms, std::vector<LiveAlarm>{kept});
  EXPECT_TRUE(live.units.at("u1").has_alarm);
}

// An alarm engine whose answer the test sets, counting its evaluations.
class ScriptedAlarms final : public AlarmEngine {
 public:
  // Answers the set list whatever evaluate was given or returned, so a test can put an alarm on a
  // tag without a rule or a value that raises it.
  std::vector<ActiveAlarm> active_alarms() const override { return active; }
  quarn_core::Status evaluate(std::span<const AlarmRule>, const quarn_core::tag_table::LiveValues&,
                              std::span<const TagDef>, const DeviceStatuses& statuses,
                              std::int64_t) override {
    // Counted and kept before the error is answered, so a failing evaluation is still visible to
    // the test.
    ++evaluations;
    last_statuses = statuses;
    if (error) return std::unexpected(*error);
    return {};
  }
  std::vector<ActiveAlarm> active;
  int evaluations = 0;
  DeviceStatuses last_statuses;
  std::optional<quarn_core::Error> error;
};

// An OEE engine keeping what it was handed and answering a set error.
class ScriptedOee final : public quarn_history::oee_store::OeeEngine {
 public:
  quarn_core::Status record_tick(const OeeProjectConfig&,
                                 const quarn_history::oee_store::DeviceStatuses& statuses,
                                 const quarn_history::oee_store::AlarmDevices& in_alarm,
                                 const quarn_core::tag_table::LiveValues&, std::int64_t) override {
    ++ticks;
    last_statuses = statuses;
    last_alarm_devices = in_alarm;
    if (error) return std::unexpected(*error);
    return {};
  }
  quarn_core::Result<quarn_history::oee_store::OeeSummary> query_dashboard(
      const OeeProjectConfig& config, const std::optional<std::string>& date,
      const std::optional<std::string>&, const std::optional<std::string>&, std::int64_t) override {
    // The configuration is what the caller works out itself, so it is kept for the test; the
    // summary echoes the date and nothing else.
    dashboard_config = config;
    quarn_history::oee_store::OeeSummary out;
    out.date = date.value_or("");
    return out;
  }
  quarn_core::Status flush_open_segments() override { return {}; }
  int ticks = 0;
  quarn_history::oee_store::DeviceStatuses last_statuses;
  quarn_history::oee_store::AlarmDevices last_alarm_devices;
  std::optional<quarn_core::Error> error;
  std::optional<OeeProjectConfig> dashboard_config;
};

// Runs a pass's end on a real runtime in a temporary directory. A test first installs the engines
// it needs, then feeds values with sample, then calls tick, which returns the marked snapshots;
// stored reads back what the realtime store holds. The engines belong to the runtime, so the
// references the helpers return are good only as long as the runtime keeps that engine.
class AlarmTick : public testing::Test {
 protected:
  // Looked up anew at each call, because a test may replace state_ and the runtime with it.
  CollectRuntime& rt() { return *state_->runtime; }

  // The real alarm engine on a database in memory.
  quarn_alarm::engine::StoredAlarmEngine& real_alarms() {
    auto db = quarn_alarm::store::AlarmDb::open_in_memory();
    auto engine = quarn_alarm::engine::StoredAlarmEngine::create(std::move(*db), clock_);
    auto* raw = engine->get();
    rt().alarms.install(std::move(*engine));
    return *raw;
  }
  ScriptedAlarms& scripted_alarms() {
    auto engine = std::make_unique<ScriptedAlarms>();
    auto* raw = engine.get();
    rt().alarms.install(std::move(engine));
    return *raw;
  }
  void real_history() {
    auto engine = halvane::runtime::open_history_engine(history_dir(), clock_);
    rt().history.install(std::move(*engine));
  }
  quarn_history::oee_store::StoredOeeEngine& real_oee() {
    quarn_history::oee_store::EngineDeps deps;
    deps.clock = &clock_;
    auto engine = quarn_history::oee_store::StoredOeeEngine::in_memory(std::move(deps));
    auto* raw = engine->get();
    rt().oee.install(std::move(*engine));
    return *raw;
  }
  ScriptedOee& scripted_oee() {
    auto engine = std::make_unique<ScriptedOee>();
    auto* raw = engine.get();
    rt().oee.install(std::move(engine));
    return *raw;
  }

  fs::path history_dir() const { return dir_.data_dir() / "history"; }
  // Valid while the manual clock stays within this one day; the tests using it move the clock by a
  // few seconds.
  fs::path day_file() const { return history_dir() / "hist-2026-01-01.sqlite"; }

  void sample(const std::string& tag, std::optional<PointValue> value,
              PointQuality quality = PointQuality::good) {
    quarn_collect::ulto::UltoSamples samples;
    samples.emplace(tag,
                    quarn_collect::ulto::UltoSample{tag, "08:00:00", std::move(value), quality});
    // The lock is held for this statement alone and is free again before tick needs the store.
    rt().realtime.lock()->upsert_external_samples(std::move(samples), "test");
  }

  // One tick over the screens, written to the project first, each with the
  // snapshot a pass would build.
  std::vector<ScreenLive> tick(const std::vector<Screen>& screens,
                               const std::optional<AlarmRules>& rules,
                               const std::optional<HistoryGroups>& groups = std::nullopt,
                               const std::optional<OeeProjectConfig>& oee = std::nullopt,
                               std::optional<std::size_t> snapshots = std::nullopt) {
    for (const Screen& s : screens) project_.screen(s);
    std::vector<ScreenLive> live;
    // A smaller count leaves the trailing screens without a snapshot; with 2 of 3 screens the last
    // one is known to the pass but was not collected.
    for (std::size_t i = 0; i < snapshots.value_or(screens.size()); ++i)
      live.push_back(snapshot_of(screens[i]));
    // Edits act between building and recording, so they pass for what the collection found, such
    // as a unit already offline.
    for (auto& edit : edits_) edit(live);
    const halvane::runtime::PassFiles files = halvane_test::pass_files(tags_, rules, groups, oee);
    halvane::runtime::record_tick(rt(), screens, live, files);
    return live;
  }

  std::optional<ScreenLive> stored(std::string_view id) {
    return rt().realtime.lock()->latest_snapshot(id);
  }

  // The order of the members matters: the state is made from the directory and is given the
  // clock's address, so both come first and are destroyed after it.
  halvane_test::TempDir dir_;
  halvane_test::ManualClock clock_;
  std::shared_ptr<halvane::AppState> state_ =
      halvane_test::make_app_state(dir_, {.clock = &clock_});
  halvane_test::ProjectDir project_{dir_.data_dir()};
  std::vector<TagDef> tags_ = {halvane_test::tag_named("T"), halvane_test::tag_named("S")};
  std::vector<std::function<void(std::vector<ScreenLive>&)>> edits_;
};

// A high rule on T with the device s1/u1.
AlarmRule device_rule() {
  AlarmRule r = halvane_test::rule_on("r1", "T");
  r.device_screen_id = "s1";
  r.device_unit_id = "u1";
  r.device_name = "泵一";
  return r;
}

Screen status_screen(std::string status_tag = "S") {
  Screen s = ScreenBuilder("s1").unit("u1", "泵一", {"T"});
  s.units[0].status_tag = std::move(status_tag);
  return s;
}

TEST_F(AlarmTick, StatusTagsSetTheUnitAndItsMarks) {
  struct Row {
    const char* name;
    std::optional<PointValue> status;
    PointQuality quality;
    std::vector<std::string> suppress;
    std::string collected;  // the unit's status as the pass built it
    std::string shown;
    std::optional<bool> alarm_shown;  // none: the engine's own business
  };
  const std::vector<std::string> defaults = quarn_core::alarm::default_suppress_statuses();
  // T reads 9.0 and breaks the rule in all rows. S decides the rest: a good "stop" becomes the
  // unit's status and, if the rule suppresses it, silences the alarm. An uncertain, absent or
  // oversized reading leaves "run", under which the alarm shows. An offline unit is not brought
  // back by a tag that says "run".
  const std::vector<Row> rows = {
      {"stop suppresses the device's rule", PointValue(std::string("stop")), PointQuality::good,
       defaults, "run", "stop", false},
      {"stop without suppression: marks written back",
       PointValue(std::string("stop")),
       PointQuality::good,
       {},
       "run",
       "stop",
       true},
      {"offline stays offline",
       PointValue(std::string("run")),
       PointQuality::good,
       {},
       "offline",
       "offline",
       std::nullopt},
      {"uncertain keeps the collected status", PointValue(std::string("stop")),
       PointQuality::uncertain, defaults, "run", "run", true},
      {"no value keeps the collected status", std::nullopt, PointQuality::good, defaults, "run",
       "run", true},
      {"10,000 bytes keep the collected status", PointValue(std::string(10'000, 's')),
       PointQuality::good, defaults, "run", "run", true},
  };
  // One engine serves all rows, so an alarm raised in one would carry over into the next without
  // the quiet tick at the end of the loop.
  real_alarms();
  const Screen screen = status_screen();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sample("T", PointValue(9.0));
    sample("S", row.status, row.quality);
    AlarmRule rule = device_rule();
    rule.suppress_statuses = row.suppress;
    edits_ = {
        [&](std::vector<ScreenLive>& live) { live[0].units.at("u1").status = row.collected; }};
    const auto out = tick({screen}, AlarmRules{rule});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].units.at("u1").status, row.shown);
    if (row.alarm_shown) {
      EXPECT_EQ(out[0].points.at("u1-T").alarm.has_value(), *row.alarm_shown);
      EXPECT_EQ(out[0].alarms.size(), *row.alarm_shown ? 1u : 0u);
      EXPECT_EQ(halvane::runtime::active_alarms(rt()).size(), *row.alarm_shown ? 1u : 0u);
    }
    EXPECT_EQ(stored("s1"), out[0]) << "the final snapshot is stored";
    // Back to a running device without alarm for the next row.
    sample("T", PointValue(0.0));
    sample("S", PointValue(std::string("run")));
    // Without this the quiet tick would be built with the row's collected status too, "offline" in
    // one case.
    edits_.clear();
    (void)tick({screen}, AlarmRules{device_rule()});
  }
}

// The store holds the builder's unmarked snapshot, whose points the marked
// one shares: they are marked in place only when nobody else reads it.
TEST_F(AlarmTick, AReaderOfTheUnmarkedSnapshotKeepsItUnmarked) {
  auto& alarms = scripted_alarms();
  alarms.active = {alarm_on("T")};
  const Screen screen = ScreenBuilder("s1").unit("u1", "泵一", {"T"});
  project_.screen(screen);
  const halvane::runtime::PassFiles files =
      halvane_test::pass_files(tags_, AlarmRules{}, std::nullopt, std::nullopt);
  std::uint64_t tick = 0;
  // The first round keeps a shared pointer to the stored snapshot across the pass. That reader
  // must go on seeing no mark while the store and live show "medium", so the marked version needs
  // points of its own. In the second round nobody holds the snapshot and marking in place is
  // allowed; the outcome for live and store is the same.
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "not read");
    std::vector<ScreenLive> live = {snapshot_of(screen)};
    live[0].tick = ++tick;
    rt().realtime.lock()->replace_snapshot("s1", live[0]);
    const auto reader = read ? rt().realtime.lock()->shared_snapshot("s1") : nullptr;
    halvane::runtime::record_tick(rt(), std::span(&screen, 1), live, files);
    EXPECT_EQ(live[0].points.at("u1-T").alarm, "medium");
    EXPECT_EQ(stored("s1")->points.at("u1-T").alarm, "medium");
    if (reader) EXPECT_FALSE(reader->points.at("u1-T").alarm.has_value());
  }
}

TEST_F(AlarmTick, StatusTagsThatGiveNoWordKeepTheCollectedStatus) {
  Screen unknown_tag = status_screen("Nope");
  Screen mapped = status_screen();
  // The map's keys run from "100" to "131" while S reads 7, so no entry fits and the number gives
  // no status word.
  for (int i = 0; i < 32; ++i) mapped.units[0].status_map.emplace(std::to_string(100 + i), "stop");
  sample("S", PointValue(7.0));
  auto& alarms = scripted_alarms();
  for (const Screen& screen : {unknown_tag, mapped}) {
    const auto out = tick({screen}, AlarmRules{});
    EXPECT_EQ(out[0].units.at("u1").status, "run");
    EXPECT_EQ(alarms.last_statuses.at("s1/u1"), "run");
  }
}

TEST_F(AlarmTick, OnlyScreensWithASnapshotAreUpdatedAndBroadcast) {
  auto& alarms = scripted_alarms();
  alarms.active = {alarm_on("T")};
  // The three screens use the same unit id and tag, so one alarm on T concerns the point u-T on
  // each of them; the screens are told apart by their own id.
  const std::vector<Screen> screens = {ScreenBuilder("a").unit("u", "甲", {"T"}),
                                       ScreenBuilder("b").unit("u", "乙", {"T"}),
                                       ScreenBuilder("c").unit("u", "丙", {"T"})};
  std::vector<halvane::runtime::ScreenSubscription> subs;
  for (const auto& s : screens)
    subs.push_back(halvane::runtime::subscribe_screen(state_->runtime, s.id));

  // Snapshots for a and b, none for c. Rules are present but empty, which still counts as an
  // evaluation: alarms_evaluated is set at the end.
  const auto out = tick(screens, AlarmRules{}, std::nullopt, std::nullopt, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    auto got = subs[i].receiver().try_recv();
    ASSERT_TRUE(got && std::holds_alternative<halvane::runtime::LiveMessage>(*got)) << i;
    // What subscribers get equals the returned snapshot, marks included, so the broadcast has to
    // come after the marking.
    EXPECT_EQ(std::get<halvane::runtime::LiveMessage>(*got)->live(), out[i]);
    EXPECT_EQ(out[i].points.at("u-T").alarm, "medium");
  }
  // An alarm on its tag is not enough: without a snapshot, c gets no message and no entry in the
  // store.
  EXPECT_FALSE(subs[2].receiver().try_recv().has_value());
  EXPECT_FALSE(stored("c").has_value());
  EXPECT_FALSE(fs::exists(history_dir())) << "no history groups, no day file";
  EXPECT_TRUE(rt().alarms_evaluated.load());
}

TEST_F(AlarmTick, WithoutRulesTheEngineIsNotEvaluatedButItsAlarmsShow) {
  auto& alarms = scripted_alarms();
  alarms.active = {alarm_on("T")};
  // nullopt means no rules are to be had, and the engine is left alone; an empty AlarmRules is a
  // set with nothing in it, and evaluate runs. The alarms already active are marked in both cases.
  const auto out = tick({ScreenBuilder("s1").unit("u1", "泵一", {"T"})}, std::nullopt);
  EXPECT_EQ(alarms.evaluations, 0);
  EXPECT_EQ(out[0].points.at("u1-T").alarm, "medium");
}

TEST_F(AlarmTick, AnEvaluationErrorIsLoggedAndTheAlarmsStillApply) {
  halvane_test::LogCapture log(halvane::logging::logger("halvane::runtime"));
  auto& alarms = scripted_alarms();
  alarms.active = {alarm_on("T")};
  // The context goes in front of the message when the error is written out, hence "写入失败: 磁盘满" in
  // the log.
  alarms.error = quarn_core::Error(quarn_core::ErrorKind::internal, "磁盘满").context("写入失败");
  const auto out = tick({ScreenBuilder("s1").unit("u1", "泵一", {"T"})}, AlarmRules{});
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"评估报警规则出错（其余规则照常评估）：写入失败: 磁盘满"});
  EXPECT_EQ(out[0].points.at("u1-T").alarm, "medium");
}

TEST_F(AlarmTick, HistoryFailureIsLoggedEachTickAndTheSnapshotsStillGoOut) {
  halvane_test::LogCapture log(halvane::logging::logger("halvane::runtime"));
  real_history();
  fs::create_directories(day_file());  // a folder where the day file goes
  auto& alarms = scripted_alarms();
  alarms.active = {alarm_on("T")};
  const Screen screen = ScreenBuilder("s1").unit("u1", "泵一", {"T"});
  auto sub = halvane::runtime::subscribe_screen(state_->runtime, "s1");
  sample("T", PointValue(3.0));
  // Two ticks, two warnings: the failure is not silenced after the first. Both ticks still mark
  // the point and send a message, so a failed history write must not cut the pass short.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(1s);
    const auto out =
        tick({screen}, AlarmRules{}, HistoryGroups{halvane_test::group_named("g", {"T"})});
    EXPECT_EQ(out[0].points.at("u1-T").alarm, "medium");
    EXPECT_TRUE(sub.receiver().try_recv().has_value()) << i;
  }
  const auto warnings = log.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) EXPECT_TRUE(w.starts_with("历史归档写入失败：")) << w;
}

TEST_F(AlarmTick, OeeFailureIsLoggedAndTheNextTickRecords) {
  halvane_test::LogCapture log(halvane::logging::logger("halvane::runtime"));
  auto& oee = scripted_oee();
  auto& alarms = scripted_alarms();
  // Of the three alarms the first alone names a full device. X has none, and Y has a screen but no
  // unit once the field is reset below, so neither may appear among the alarm devices.
  alarms.active = {with_device(alarm_on("T"), "s1", "u1"), alarm_on("X"),
                   with_device(alarm_on("Y"), "s1", "")};
  alarms.active.back().device_unit_id.reset();
  oee.error = quarn_core::Error(quarn_core::ErrorKind::internal, "触发器拒绝");
  const Screen screen = status_screen();
  sample("S", PointValue(std::string("fault")));
  OeeProjectConfig config;
  config.equipments = {halvane_test::equipment_of("s1", "u1")};
  (void)tick({screen}, AlarmRules{}, std::nullopt, config);
  oee.error.reset();
  (void)tick({screen}, AlarmRules{}, std::nullopt, config);
  // One warning for two ticks: the first failed, and the second, with the error cleared, went
  // through. The engine was called both times.
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"设备 OEE 状态统计写入失败：触发器拒绝"});
  EXPECT_EQ(oee.ticks, 2);
  EXPECT_EQ(oee.last_statuses, (quarn_history::oee_store::DeviceStatuses{{"s1/u1", "fault"}}));
  EXPECT_EQ(oee.last_alarm_devices, (quarn_history::oee_store::AlarmDevices{"s1/u1"}));
}

TEST_F(AlarmTick, RealEnginesRecordHistoryAndEquipmentStates) {
  real_alarms();
  real_history();
  auto& oee = real_oee();
  Screen screen = ScreenBuilder("s1").unit("u1", "泵一", {"T"}).unit("u2", "泵二", {"S"});
  // u1 takes its status from S. u2 shows S as an ordinary point and has no status tag, so its
  // alarm state can come from the rule alone.
  screen.units[0].status_tag = "S";
  OeeProjectConfig config;
  config.equipments = {halvane_test::equipment_of("s1", "u1"),
                       halvane_test::equipment_of("s1", "u2")};
  AlarmRule rule = halvane_test::rule_on("r2", "T");
  rule.device_screen_id = "s1";
  rule.device_unit_id = "u2";
  rule.suppress_statuses = {};
  sample("S", PointValue(std::string("fault")));
  for (int i = 0; i < 3; ++i) {
    sample("T", PointValue(2.0 + i));
    clock_.advance(1s);
    (void)tick({screen}, AlarmRules{rule}, HistoryGroups{halvane_test::group_named("g", {"T"})},
               config);
  }
  EXPECT_TRUE(fs::is_regular_file(day_file()));
  const auto series =
      halvane::runtime::query_history(rt(), {"T"}, clock_.now_ms() - 10'000, clock_.now_ms(), 100);
  ASSERT_TRUE(series) << series.error().joined();
  ASSERT_EQ(series->size(), 1u);
  EXPECT_FALSE((*series)[0].points.empty());

  const auto& segments = oee.open_segments();
  ASSERT_TRUE(segments.contains("s1/u1"));
  ASSERT_TRUE(segments.contains("s1/u2"));
  EXPECT_EQ(segments.at("s1/u1").status, "alarm") << "its status tag reads fault";
  EXPECT_EQ(segments.at("s1/u2").status, "alarm") << "an active alarm names it";
}

// The recording binds the rules, groups and equipment to the pass's numbers
// once per version of the files and the table. Kept files keep the binding
// and each pass still reads its own values; after a change the next pass
// reads by the names now in force, whatever was bound before (an alarm
// whose tag left the table keeps the unit it had).
struct SeenAlarm {
  std::string rule_id;
  std::string tag;
  std::string unit;
  double value = 0;
  friend bool operator==(const SeenAlarm&, const SeenAlarm&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SeenAlarm& a) {
    return os << a.rule_id << " on " << a.tag << "=" << a.value << a.unit;
  }
};

TEST_F(AlarmTick, EachPassReadsByTheFilesInForce) {
  using Alarm = SeenAlarm;
  struct Case {
    const char* label;
    // Acts on the files of the first pass; the new ones are put in as fresh shared objects, and
    // those the first pass used stay as they were.
    std::function<void(halvane::runtime::PassFiles&)> change;  // before the second pass
    std::vector<Alarm> active;          // after the second pass, by rule id
    std::vector<std::string> recorded;  // the tags with a history row at the second pass
    std::string status;                 // of the equipment s1/u1 after the second pass
  };
  const auto tag_in = [](std::string name, std::string unit) {
    TagDef t = halvane_test::tag_named(std::move(name));
    t.unit = std::move(unit);
    return t;
  };
  const auto rules_of = [](std::vector<std::pair<std::string, std::string>> id_tag) {
    AlarmRules rules;
    for (auto& [id, tag] : id_tag) rules.push_back(halvane_test::rule_on(id, tag));
    return std::make_shared<const AlarmRules>(std::move(rules));
  };
  const auto group_of = [](std::string tag) {
    auto g = halvane_test::group_named("g", {std::move(tag)});
    // No minimum interval, so that it cannot be the reason a row is absent at the second pass.
    g.min_interval_sec = 0;
    return std::make_shared<const HistoryGroups>(HistoryGroups{std::move(g)});
  };
  const auto oee_stopped_by = [](std::string tag) {
    OeeProjectConfig config;
    config.equipments = {halvane_test::equipment_of("s1", "u1")};
    // P reads 1 and Q reads 0, so an equipment stopped by P is at "stop" and one stopped by Q at
    // "run".
    config.equipments[0].stop_tag = std::move(tag);
    return std::make_shared<const OeeProjectConfig>(std::move(config));
  };
  const std::vector<TagDef> table = {tag_in("T", "℃"), tag_in("U", "bar")};
  // At the second pass T reads 7, U 8 and X 9. So r1 moved to U must show 8 bar, not T's 7 ℃. With
  // T out of the table the alarm goes on with 7 and its old ℃, and T is still recorded; with T
  // redefined the unit turns to bar. X has no table entry, so r3 has an empty unit but does raise.
  // The group and the stop tag change in the same way without disturbing the alarms.
  const std::vector<Case> cases = {
      {"kept files", [](auto&) {}, {{"r1", "T", "℃", 7}}, {"T"}, "stop"},
      {"a rule's tag renamed", [&](auto& f) { f.rules = rules_of({{"r1", "U"}}); },
       {{"r1", "U", "bar", 8}}, {"T"}, "stop"},
      {"its tag gone from the table",
       [&](auto& f) { f.tags = std::make_shared<const std::vector<TagDef>>(std::vector{table[1]}); },
       {{"r1", "T", "℃", 7}}, {"T"}, "stop"},
      {"the table changed under the same rules",
       [&](auto& f) {
         f.tags = std::make_shared<const std::vector<TagDef>>(
             std::vector{tag_in("T", "bar"), table[1]});
       },
       {{"r1", "T", "bar", 7}}, {"T"}, "stop"},
      {"a rule added on a tag the table lacks",
       [&](auto& f) { f.rules = rules_of({{"r1", "T"}, {"r3", "X"}}); },
       {{"r1", "T", "℃", 7}, {"r3", "X", "", 9}}, {"T"}, "stop"},
      {"every rule removed", [&](auto& f) { f.rules = rules_of({}); }, {}, {"T"}, "stop"},
      {"a group's tag renamed", [&](auto& f) { f.history_groups = group_of("U"); },
       {{"r1", "T", "℃", 7}}, {"U"}, "stop"},
      {"an equipment's stop tag renamed", [&](auto& f) { f.oee_config = oee_stopped_by("Q"); },
       {{"r1", "T", "℃", 7}}, {"T"}, "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs engines that have bound nothing yet. The old state is let go before the new
    // one is made on the same directory and before its history files are deleted.
    state_.reset();
    state_ = halvane_test::make_app_state(dir_, {.clock = &clock_});
    fs::remove_all(history_dir());
    real_alarms();
    real_history();
    auto& oee = real_oee();
    const Screen screen = ScreenBuilder("s1").unit("u1", "泵一", {"T"});
    project_.screen(screen);
    halvane::runtime::PassFiles files;
    files.tags = std::make_shared<const std::vector<TagDef>>(table);
    files.rules = rules_of({{"r1", "T"}});
    files.history_groups = group_of("T");
    files.oee_config = oee_stopped_by("P");
    // Takes files by reference, so the second call sees what the case changed. Ten seconds pass
    // between the two, which keeps their rows apart.
    const auto pass = [&] {
      clock_.advance(10s);
      std::vector<ScreenLive> live{snapshot_of(screen)};
      halvane::runtime::record_tick(rt(), std::span(&screen, 1), live, files);
    };
    const std::vector<std::pair<std::string, double>> first = {
        {"T", 9.0}, {"U", 8.0}, {"X", 9.0}, {"P", 1.0}, {"Q", 0.0}};
    for (const auto& [tag, value] : first) sample(tag, PointValue(value));
    pass();
    // T drops from 9 to 7 between the passes; an alarm still showing 9 would mean values were kept
    // along with the binding.
    sample("T", PointValue(7.0));
    c.change(files);
    pass();

    std::vector<Alarm> active;
    for (const ActiveAlarm& a : rt().alarms.lock()->active_alarms())
      active.push_back({a.rule_id, a.tag, a.unit, a.current_value});
    std::ranges::sort(active, {}, &Alarm::rule_id);
    EXPECT_EQ(active, c.active);
    std::vector<std::string> recorded;
    for (const std::string tag : {"T", "U"}) {
      const auto series = halvane::runtime::query_history(rt(), {tag}, clock_.now_ms(),
                                                          clock_.now_ms(), 100);
      ASSERT_TRUE(series) << series.error().joined();
      // Boundary points do not prove a row, so they are left out; the time must be that of the
      // second pass, as T also has a row from the first, ten seconds earlier.
      if (std::ranges::any_of((*series)[0].points, [&](const auto& p) {
            return !p.is_boundary && p.ts_ms == clock_.now_ms();
          }))
        recorded.push_back(tag);
    }
    EXPECT_EQ(recorded, c.recorded);
    ASSERT_TRUE(oee.open_segments().contains("s1/u1"));
    EXPECT_EQ(oee.open_segments().at("s1/u1").status, c.status);
  }
}

// The passes over the collected screens match the alarms against what each
// screen's document held when it was kept: an edited screen is matched as it
// reads now, whatever the earlier passes kept.
TEST_F(AlarmTick, AnEditedScreenIsMarkedAsItNowReads) {
  struct Case {
    const char* label;
    std::function<void(Screen&)> edit;
    std::map<std::string, std::optional<std::string>> marks;        // point -> mark
    std::vector<std::pair<std::string, std::string>> list;          // point, owner name
  };
  // T's alarm has no device and goes by tag; Z is on no point and reaches the screen through
  // s1/u1. Swapping the tags moves the mark to u1-S, since point ids stay while tags change.
  // Renaming the unit changes the owner name of both entries. With the id changed to u9 the device
  // of Z is no longer there and its entry drops out, while T is still found by its tag.
  const std::vector<Case> cases = {
      {"unchanged", [](Screen&) {}, {{"u1-T", "medium"}, {"u1-S", std::nullopt}},
       {{"u1-T", "泵一"}, {"Z", "泵一"}}},
      {"its tags swapped",
       [](Screen& s) {
         s.units[0].points[0].tag = "S";
         s.units[0].points[1].tag = "T";
       },
       {{"u1-T", std::nullopt}, {"u1-S", "medium"}},
       {{"u1-S", "泵一"}, {"Z", "泵一"}}},
      {"the alarmed point unbound", [](Screen& s) { s.units[0].points[0].tag.reset(); },
       {{"u1-T", std::nullopt}, {"u1-S", std::nullopt}},
       {{"Z", "泵一"}}},
      {"the unit renamed", [](Screen& s) { s.units[0].name = "泵甲"; },
       {{"u1-T", "medium"}, {"u1-S", std::nullopt}},
       {{"u1-T", "泵甲"}, {"Z", "泵甲"}}},
      {"the unit gone", [](Screen& s) { s.units[0].id = "u9"; },
       {{"u1-T", "medium"}, {"u1-S", std::nullopt}},
       {{"u1-T", "泵一"}}},
  };
  scripted_alarms().active = {alarm_on("T"), with_device(alarm_on("Z"), "s1", "u1")};
  const halvane::runtime::PassFiles files = halvane_test::pass_files(tags_, std::nullopt);
  // One pass over the runtime's set as the loop collects it, its snapshots
  // unmarked.
  const auto pass = [&](const Screen& written) {
    project_.screen(written);
    // Loaded through the runtime, not handed over, so the pass works on the screens as the runtime
    // keeps them after the rewrite.
    const auto set = halvane::runtime::load_screen_set(rt());
    EXPECT_TRUE(set && set->size() == 1);
    // ASSERT cannot be used in a lambda that returns a value, so the size is checked again and an
    // empty snapshot ends the pass.
    if (!set || set->size() != 1) return ScreenLive{};
    std::vector<ScreenLive> live{snapshot_of((*set)[0])};
    halvane::runtime::record_tick(rt(), *set, live, files);
    return live[0];
  };
  const Screen screen = ScreenBuilder("s1").unit("u1", "泵一", {"T", "S"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)pass(screen);
    // The pass above has seen the original document by now, which gives the edited one something
    // old to be confused with. Every case edits a new copy of the original.
    Screen edited = screen;
    c.edit(edited);
    const ScreenLive live = pass(edited);
    for (const auto& [point, mark] : c.marks) {
      ASSERT_TRUE(live.points.contains(point)) << point;
      EXPECT_EQ(live.points.at(point).alarm, mark) << point;
    }
    std::vector<std::pair<std::string, std::string>> list;
    for (const LiveAlarm& a : live.alarms) list.emplace_back(a.point_id, a.owner_name);
    EXPECT_EQ(list, c.list);
  }
}

// A history engine answering each query with the arguments it was given.
class EchoHistory final : public quarn_history::history_store::HistoryEngine {
 public:
  quarn_core::Result<std::uint64_t> record_tick(std::span<const quarn_core::history::HistoryGroup>,
                                                const quarn_core::tag_table::LiveValues&,
                                                std::int64_t) override {
    return 0;
  }
  quarn_core::Result<std::uint64_t> purge_expired(std::uint32_t, std::int64_t) override {
    return 0;
  }
  quarn_core::Result<quarn_history::history_store::HistorySeries> query_series(
      std::string_view tag, std::string_view label, std::string_view unit, std::int64_t,
      std::int64_t, std::uint64_t) override {
    // The default name matches none of the queried tags, so queries succeed until a test sets a
    // real one.
    if (tag == fail_on)
      return std::unexpected(quarn_core::Error(quarn_core::ErrorKind::internal, "坏"));
    // The limits are left unset here, so lo and hi found in a result were filled in by
    // query_history from the tag table.
    quarn_history::history_store::HistorySeries s;
    s.tag = tag;
    s.label = label;
    s.unit = unit;
    return s;
  }
  quarn_core::Result<quarn_history::history_store::HistoryStorage> storage_stats(
      std::uint32_t) override {
    return quarn_history::history_store::HistoryStorage{};
  }
  std::string fail_on = "<none>";
};

TEST_F(AlarmTick, HistoryQueryLabelsUnitsAndLimits) {
  TagDef a = halvane_test::tag_named("A");
  a.desc = "进口温度";
  a.unit = "℃";
  a.lo = 1.0;
  a.hi = 9.0;
  TagDef blank = halvane_test::tag_named("B");
  // A description of blanks alone counts as none, and the label falls back to the tag name.
  blank.desc = "  ";
  blank.unit = "kPa";
  blank.hi = 5.0;
  TagDef odd = halvane_test::tag_named("C");
  odd.lo = std::numeric_limits<double>::infinity();
  project_.tags({a, blank, odd});
  auto engine = std::make_unique<EchoHistory>();
  auto* history = engine.get();
  rt().history.install(std::move(engine));

  const auto got =
      halvane::runtime::query_history(rt(), {"A", " ", " B ", "Z", "A", "C"}, 0, 1, 100);
  ASSERT_TRUE(got);
  struct Want {
    std::string tag, label, unit;
    std::optional<double> lo, hi;
  };
  // Six tags asked, five series back: the blank name is skipped and " B " is trimmed. The order of
  // the request is kept and A, asked twice, is answered twice. Z is not in the table, so its name
  // is its label and it has neither unit nor limits. The infinite limit of C comes out as none.
  const std::vector<Want> want = {{"A", "进口温度", "℃", 1.0, 9.0},
                                  {"B", "B", "kPa", std::nullopt, 5.0},
                                  {"Z", "Z", "", std::nullopt, std::nullopt},
                                  {"A", "进口温度", "℃", 1.0, 9.0},
                                  {"C", "C", "", std::nullopt, std::nullopt}};
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].tag, want[i].tag);
    EXPECT_EQ((*got)[i].label, want[i].label);
    EXPECT_EQ((*got)[i].unit, want[i].unit);
    EXPECT_EQ((*got)[i].lo, want[i].lo);
    EXPECT_EQ((*got)[i].hi, want[i].hi);
  }

  history->fail_on = "Z";
  // A would succeed and Z fails: the whole query then returns the error, without the series
  // already read.
  const auto failed = halvane::runtime::query_history(rt(), {"A", "Z", "B"}, 0, 1, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "坏");
}

TEST_F(AlarmTick, DashboardWithoutAReadableConfigurationUsesTheDefaults) {
  auto& oee = scripted_oee();
  // Broken JSON, so the file exists but cannot be parsed; the dashboard must still answer, with
  // the default shifts, no equipment and 180 days of retention.
  project_.raw("project/oee.json", "{ broken");
  const auto got = halvane::runtime::oee_dashboard(rt(), "2026-01-01", std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->date, "2026-01-01");
  ASSERT_TRUE(oee.dashboard_config);
  EXPECT_EQ(oee.dashboard_config->shifts, quarn_core::oee::default_shifts());
  EXPECT_TRUE(oee.dashboard_config->equipments.empty());
  EXPECT_EQ(oee.dashboard_config->retention_days, 180u);
}

// The collection passes, through to the real recording.
class AlarmPassRecorder final : public halvane::runtime::TickRecorder {
 public:
  void record_tick(CollectRuntime& runtime, std::span<const Screen> screens,
                   std::vector<ScreenLive>& snapshots, const halvane::runtime::PassFiles& files) override {
    ++passes;
    real.record_tick(runtime, screens, snapshots, files);
  }
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      CollectRuntime& runtime, std::span<const TagDef> tags, const halvane::runtime::AlarmRules* rules,
      std::optional<halvane::runtime::ScreensAndSnapshots> given) override {
    // Counts evaluations asked for on their own. The one within a pass happens inside real and
    // does not come through here, which is why the tests can tell a bare evaluation from a pass.
    ++evaluations;
    return real.evaluate_alarms(runtime, tags, rules, given);
  }
  halvane::runtime::EngineTickRecorder real;
  std::atomic<int> passes{0};
  std::atomic<int> evaluations{0};
};

class Reevaluate : public AlarmTick {
 protected:
  Reevaluate() {
    // The counting recorder is put in before anything is collected, and the project gets one tag,
    // one screen showing it and one rule on it. Nothing is sampled yet, and a test installs the
    // alarm engine itself.
    rt().recorder = recorder_;
    project_.tags({halvane_test::tag_named("T")});
    project_.screen(ScreenBuilder("s1").unit("u1", "泵一", {"T"}));
    project_.alarms({halvane_test::rule_on("r1", "T")});
  }
  void run(quarn_core::Async<void> work) { halvane_test::run_awaitable(std::move(work)); }
  std::shared_ptr<AlarmPassRecorder> recorder_ = std::make_shared<AlarmPassRecorder>();
};

TEST_F(Reevaluate, BeforeAnyCollectionItCollects) {
  real_alarms();
  // Nothing has been collected, so there are no snapshots to evaluate and a pass runs instead; it
  // evaluates as part of its work.
  run(halvane::runtime::reevaluate_alarms(rt()));
  EXPECT_EQ(recorder_->passes.load(), 1);
  EXPECT_TRUE(rt().alarms_evaluated.load());
  // Every screen collected now: a bare evaluation, no pass.
  run(halvane::runtime::reevaluate_alarms(rt()));
  EXPECT_EQ(recorder_->passes.load(), 1);
  EXPECT_EQ(recorder_->evaluations.load(), 1) << "the bare one";
  // And once evaluated, a request for values collects nothing.
  run(halvane::runtime::request_collect(state_->runtime));
  EXPECT_EQ(recorder_->passes.load(), 1);
}

TEST_F(Reevaluate, ShelvingTakesTheAlarmOffTheOpenScreenWithoutATick) {
  auto& alarms = real_alarms();
  // Collecting first makes the later re-evaluations bare ones, so the pass count taken below can
  // prove that no pass ran.
  run(halvane::runtime::collect_now(rt()));
  sample("T", PointValue(9.0));
  run(halvane::runtime::reevaluate_alarms(rt()));
  ASSERT_EQ(halvane::runtime::active_alarms(rt()).size(), 1u);
  auto sub = halvane::runtime::subscribe_screen(state_->runtime, "s1");
  const int passes = recorder_->passes.load();

  {
    // Holds the engine's lock while it is called through the bare reference; the block ends the
    // hold before the re-evaluation, which works on the same engine.
    const auto engine = rt().alarms.lock();
    ASSERT_TRUE(alarms.shelve_rule(halvane_test::rule_on("r1", "T"), 30, "", "", clock_.now_ms()));
  }
  run(halvane::runtime::reevaluate_alarms(rt()));
  EXPECT_EQ(recorder_->passes.load(), passes) << "no pass";
  auto got = sub.receiver().try_recv();
  ASSERT_TRUE(got && std::holds_alternative<halvane::runtime::LiveMessage>(*got));
  const ScreenLive& frame = std::get<halvane::runtime::LiveMessage>(*got)->live();
  EXPECT_TRUE(frame.alarms.empty());
  EXPECT_EQ(frame.points.at("u1-T").alarm, std::nullopt);
  EXPECT_EQ(halvane::runtime::active_shelves(rt()).size(), 1u);

  // T still reads 9.0, so the alarm is back as soon as the shelf is lifted; the test asks for no
  // re-evaluation, so unshelve_rule must run one.
  auto lifted = halvane_test::run_awaitable(halvane::runtime::unshelve_rule(rt(), "r1"));
  ASSERT_TRUE(lifted);
  EXPECT_TRUE(*lifted);
  EXPECT_TRUE(halvane::runtime::active_shelves(rt()).empty());
  EXPECT_EQ(halvane::runtime::active_alarms(rt()).size(), 1u) << "re-evaluated after the unshelve";
}

TEST_F(Reevaluate, AFailingUnshelveReturnsItsErrorAndEvaluatesNothing) {
  auto& alarms = real_alarms();
  run(halvane::runtime::collect_now(rt()));
  {
    const auto engine = rt().alarms.lock();
    ASSERT_TRUE(alarms.shelve_rule(halvane_test::rule_on("r1", "T"), 30, "", "", clock_.now_ms()));
  }
  // The trigger aborts the deletion of a shelf row, so the engine's unshelve fails inside the
  // database while the shelf itself is valid.
  ASSERT_TRUE(alarms.db().connection().execute_batch(
      "CREATE TRIGGER no_unshelve BEFORE DELETE ON alarm_shelve "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Counted after the setup. An unshelve that failed has changed nothing, so there is nothing to
  // evaluate again.
  const int evaluations = recorder_->evaluations.load();
  auto lifted = halvane_test::run_awaitable(halvane::runtime::unshelve_rule(rt(), "r1"));
  EXPECT_FALSE(lifted);
  EXPECT_EQ(recorder_->evaluations.load(), evaluations);
}

}  // namespace
