// The alarm, history and OEE tools through POST /mcp: the real alarm store on
// a SQLite file, the real history day files and OEE store for one row each,
// and fakes behind the engine interfaces where a row needs to see what the
// tool passed on or a chosen failure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alarm/engine/stored_alarm_engine.hpp"
#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "server/support/mcp_tools_fixture.hpp"
#include "server/app/build_app.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/tick_recorder.hpp"
#include "support/text_cases.hpp"

namespace {

namespace core_json = quarn_core::json;
using halvane::runtime::CollectRuntime;
using halvane_test::key_shape;
using halvane_test::ToolAnswer;
using halvane_test::ToolServer;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;

using halvane_test::at;

// Something that is not an array gives 9999, a size no test here expects. A missing list then
// fails the check instead of passing for an empty one.
std::size_t length(const core_json::Value& v, std::string_view key) {
  return at(v, key).is_array() ? at(v, key).as_array().size() : 9999;
}

// Counts the passes and evaluates nothing, so the alarm state is the test's own.
class CountingPasses final : public halvane::runtime::TickRecorder {
 public:
  void record_tick(CollectRuntime& rt, std::span<const quarn_core::screen::Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                   const halvane::runtime::PassFiles& files) override {
    // Counts before handing on to the null recorder, so the number covers each pass that reached
    // the recorder, whatever follows.
    ++passes;
    null.record_tick(rt, screens, snapshots, files);
  }
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      CollectRuntime& rt, std::span<const quarn_core::tag_table::TagDef> tags,
      const halvane::runtime::AlarmRules* rules,
      std::optional<halvane::runtime::ScreensAndSnapshots> given) override {
    // Evaluation goes to the null recorder too. Alarms that a test raises directly through the
    // engine are therefore not judged again by the pass a tool triggers.
    return null.evaluate_alarms(rt, tags, rules, given);
  }
  halvane::runtime::NullTickRecorder null;
  // Atomic, so the test can read the count even when passes run on another thread.
  std::atomic<int> passes{0};
};

// Shared ground for the alarm, history and OEE tests: a tool server whose recorder is replaced
// before the first call, and one screen "s1" with unit "u1" on tag "T". Engines are not installed
// here; each test or derived fixture puts in the one it needs.
class PlantTools : public testing::Test {
 protected:
  PlantTools() {
    rt().recorder = passes_;
    tools_.project.screen(halvane_test::ScreenBuilder("s1").unit("u1", "泵一", {"T"}));
  }
  CollectRuntime& rt() { return *tools_.state->runtime; }
  int passes() const { return passes_->passes.load(); }

  ToolServer tools_;
  // Shared with the runtime, which holds the same object as its recorder; the fixture keeps this
  // reference to read the count.
  std::shared_ptr<CountingPasses> passes_ = std::make_shared<CountingPasses>();
};

// --- alarms ---------------------------------------------------------------

class AlarmsSummary : public PlantTools {
 protected:
  // Puts a real alarm engine on a database file in the test's own work directory. It takes the
  // fixture's clock, so advancing that clock moves the engine's time as well.
  AlarmsSummary() {
    auto db = quarn_alarm::store::AlarmDb::open(tools_.work() / "alarm.sqlite");
    EXPECT_TRUE(db) << db.error().joined();
    auto engine = quarn_alarm::engine::StoredAlarmEngine::create(std::move(*db), tools_.clock);
    EXPECT_TRUE(engine) << engine.error().joined();
    // Taken before the move below, which leaves the local pointer empty and makes the runtime the
    // owner.
    engine_ = engine->get();
    rt().alarms.install(std::move(*engine));
  }

  // Raises the rule's alarm through the engine: the tag well above its limit.
  void raise(const quarn_core::alarm::AlarmRule& rule) {
    LiveValues values;
    values[rule.tag] = LiveValue{rule.tag, PointValue(9.0), PointQuality::good, "", "test"};
    // The engine is already installed in the runtime that the server uses, so direct calls on it
    // hold the same lock; it is released when the helper returns.
    const auto lock = rt().alarms.lock();
    // The one-element span refers to the caller's rule without copying it. A failed ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_TRUE(engine_->evaluate(std::span(&rule, 1), values, {}, {}, tools_.clock.now_ms()));
  }
  // Closes the rule's active alarm. A value of nullopt stands for a recovery without a reading,
  // which ends up as a null recover_value in the history.
  void recover(const quarn_core::alarm::AlarmRule& rule, std::optional<double> value) {
    // Moves time on first, so that the recovery is later than the trigger and successive rounds
    // get different times.
    tools_.clock.advance(std::chrono::seconds(1));
    const auto lock = rt().alarms.lock();
    ASSERT_TRUE(engine_->recover(rule.id, value, "恢复", "2026-01-01 08:00:01",
                                 tools_.clock.now_ms()));
  }

  // Not owned: valid only as long as the runtime keeps this engine installed.
  quarn_alarm::engine::StoredAlarmEngine* engine_ = nullptr;
  const quarn_core::alarm::AlarmRule rule_ = halvane_test::rule_on("r1", "T");
};

TEST_F(AlarmsSummary, LimitsCountsRulesAndTheWrittenForms) {
  // 300 closed alarms exceed the cap of 200 rows, so the limit and the total can be told apart.
  // Only the last round, i = 299, recovers without a value, which marks the newest row.
  for (int i = 0; i < 300; ++i) {
    raise(rule_);
    recover(rule_, i == 299 ? std::nullopt : std::optional<double>(1.0));
  }
  raise(rule_);  // active, with no device
  // The rule count comes from the project's file, not from what the engine has seen: "r2" is never
  // evaluated in this test, yet it makes the count 2.
  tools_.project.alarms({rule_, halvane_test::rule_on("r2", "U")});

  struct Row {
    const char* arguments;
    std::size_t rows;
  };
  // The limit is held between 1 and 200: 0 becomes 1 and 500 becomes 200. A negative value is not
  // raised to 1 but gives the default of 20, as if the argument were absent.
  const Row rows[] = {
      {R"({})", 20},
      {R"({"history_limit":0})", 1},
      {R"({"history_limit":500})", 200},
      {R"({"history_limit":-3})", 20},
      {R"({"history_limit":7})", 7},
  };
  for (const Row& row : rows) {
    const ToolAnswer a = tools_.call("quarn_alarms_summary", row.arguments);
    ASSERT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(length(a.value, "recent_history"), row.rows) << row.arguments;
    // The total ignores the limit: it stays at 300 whether 1 or 200 rows are returned.
    EXPECT_EQ(at(a.value, "history_total"), core_json::Value(300)) << row.arguments;
  }

  const ToolAnswer a = tools_.call("quarn_alarms_summary");
  EXPECT_EQ(at(a.value, "active_count"), core_json::Value(1));
  EXPECT_EQ(at(a.value, "unacked_count"), core_json::Value(1));
  EXPECT_EQ(at(a.value, "shelved_count"), core_json::Value(0));
  EXPECT_EQ(at(a.value, "rule_count"), core_json::Value(2));
  // The rules are left out entirely unless asked for; an empty list would not pass here.
  EXPECT_FALSE(a.value.as_object().contains("rules"));
  const core_json::Value& active = at(a.value, "active_alarms").as_array().at(0);
  // An alarm without a device must still carry both keys, written as null, so the key's presence
  // is checked along with its value.
  EXPECT_TRUE(at(active, "device_screen_id").is_null() && active.as_object().contains("device_screen_id"));
  EXPECT_TRUE(at(active, "device_unit_id").is_null() && active.as_object().contains("device_unit_id"));
  const core_json::Array& recent = at(a.value, "recent_history").as_array();
  EXPECT_TRUE(recent[0].as_object().contains("recover_value"));
  EXPECT_TRUE(at(recent[0], "recover_value").is_null()) << "newest first: recovered without a value";
  // The row from round 298, which recovered at 1.0. Together with the null before it, this fixes
  // the order as newest first.
  EXPECT_EQ(at(recent[1], "recover_value"), core_json::Value(1.0));

  // A switch sent as text is refused, never read as its default.
  EXPECT_NE(tools_
                .post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quarn_alarms_summary","arguments":{"include_rules":"true"}}})")
                .body.find(R"("code":-32602)"),
            std::string::npos);
  const ToolAnswer with_rules = tools_.call("quarn_alarms_summary", R"({"include_rules":true})");
  ASSERT_EQ(length(with_rules.value, "rules"), 2u);
  // Rules keep the order in which they were saved, so "r2" is the second.
  EXPECT_EQ(at(at(with_rules.value, "rules").as_array()[1], "id").as_string(), "r2");

  // One shelved rule.
  {
    // The inner block gives the lock back before the next tool call, which has to read the same
    // alarm state from the server's side.
    const auto lock = rt().alarms.lock();
    ASSERT_TRUE(engine_->shelve_rule(halvane_test::rule_on("r2", "U"), 30, "张三", "检修",
                                     tools_.clock.now_ms()));
  }
  // A limit of 1 keeps just the newest row, the one with a null recover_value, and that is why the
  // shape below shows null there and not a number.
  const ToolAnswer golden = tools_.call("quarn_alarms_summary", R"({"history_limit":1,"include_rules":true})");
  EXPECT_EQ(at(golden.value, "shelved_count"), core_json::Value(1));
  // The shape keeps keys and types but not values: text becomes "s", numbers 0 and switches true,
  // so the unacknowledged alarm also shows acknowledged as true. A list is reduced to its first
  // element, hence one rule out of two, and values below the third level become "…". Adding,
  // renaming or retyping a key breaks this comparison.
  EXPECT_EQ(
      key_shape(golden.text, 3),
      R"({"active_alarms":[{"ack_at":"s","ack_by":"s","ack_note":"s",)"
      R"("acknowledged":true,"condition":"s","current_value":0,"device_name":"s",)"
      R"("device_screen_id":null,"device_unit_id":null,"group":"s","id":"s",)"
      R"("limit_value":0,"message":"s","notified_at":"s","notify_due":true,)"
      R"("rule_id":"s","rule_name":"s","severity":"s","snapshot":[{"label":"…",)"
      R"("quality":"…","tag":"…","unit":"…","value":"…"}],"tag":"s","trigger_value":0,)"
      R"("triggered_at":"s","triggered_at_ms":0,"unit":"s"}],"active_count":0,)"
      R"("active_shelves":[{"expires_at":"s","expires_at_ms":0,"reason":"s",)"
      R"("rule_id":"s","rule_name":"s","shelved_at":"s","shelved_by":"s"}],)"
      R"("history_total":0,"recent_history":[{"ack_at":"s","ack_by":"s","ack_note":"s",)"
      R"("acknowledged":true,"condition":"s","device_name":"s","duration_hour":0,)"
      R"("duration_min":0,"duration_sec":0,"group":"s","id":"s","limit_value":0,)"
      R"("message":"s","recover_reason":"s","recover_value":null,"recovered_at":"s",)"
      R"("rule_id":"s","rule_name":"s","severity":"s","snapshot":[{"label":"…",)"
      R"("quality":"…","tag":"…","unit":"…","value":"…"}],"tag":"s","trigger_value":0,)"
      R"("triggered_at":"s","unit":"s"}],"rule_count":0,"rules":[{"condition":"s",)"
      R"("deadband":0,"delay_sec":0,"device_name":"s","enabled":true,"group":"s",)"
      R"("id":"s","message":"s","name":"s","notify_after_min":0,)"
      R"("notify_cooldown_min":0,"severity":"s","snapshot_tags":[],)"
      R"("suppress_statuses":["s"],"tag":"s","threshold":0}],"shelved_count":0,)"
      R"("unacked_count":0})");
}

TEST_F(AlarmsSummary, CollectsFirstAndNeverFails) {
  // Makes the rule file unreadable as JSON. The tool then answers with no rules and still reports
  // the active alarm, which lives in the engine and not in that file.
  tools_.project.raw("project/alarms.json", "{not json");
  raise(rule_);
  const ToolAnswer a = tools_.call("quarn_alarms_summary", R"({"include_rules":true})");
  EXPECT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(passes(), 1) << "one collection pass before reading";
  EXPECT_EQ(at(a.value, "rule_count"), core_json::Value(0));
  // Because rules were asked for, the key is there with an empty list even though none could be
  // read.
  EXPECT_EQ(at(a.value, "rules"), core_json::Value(core_json::Array{}));
  EXPECT_EQ(at(a.value, "active_count"), core_json::Value(1));

  // A history that cannot be read is no rows; the count stays the engine's.
  recover(rule_, 2.0);
  // Dropped only after the recovery, so the engine has already counted one closed alarm. The total
  // of 1 next to zero rows shows that the two come from different places.
  ASSERT_TRUE(engine_->db().connection().execute_batch("DROP TABLE alarm_history;"));
  const ToolAnswer dropped = tools_.call("quarn_alarms_summary");
  EXPECT_FALSE(dropped.is_error) << dropped.text;
  EXPECT_EQ(length(dropped.value, "recent_history"), 0u);
  EXPECT_EQ(at(dropped.value, "history_total"), core_json::Value(1));
}

// --- history --------------------------------------------------------------

struct SeriesCall {
  // Held as a string of its own, because the engine receives the name as a view that may not
  // outlive the call.
  std::string tag;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint64_t max_points = 0;
};

// Notes every series asked for; fails when told to.
class FakeHistory final : public quarn_history::history_store::HistoryEngine {
 public:
  quarn_core::Result<std::uint64_t> record_tick(std::span<const quarn_core::history::HistoryGroup>,
                                                const LiveValues&, std::int64_t) override {
    return 0;
  }
  quarn_core::Result<std::uint64_t> purge_expired(std::uint32_t, std::int64_t) override { return 0; }
  quarn_core::Result<quarn_history::history_store::HistorySeries> query_series(
      std::string_view tag, std::string_view label, std::string_view unit, std::int64_t start_ms,
      std::int64_t end_ms, std::uint64_t max_points) override {
    // Noted before the error check, so calls that are about to fail are recorded too.
    calls.push_back({std::string(tag), start_ms, end_ms, max_points});
    if (error) return std::unexpected(*error);
    // Returns the names it was given and no points. The window in the tool's answer can therefore
    // not come from this engine.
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
  std::vector<SeriesCall> calls;
  // Once set, each later query fails with a copy of it; tests set it after their successful calls.
  std::optional<quarn_core::Error> error;
};

class HistoryQueryTool : public PlantTools {
 protected:
  // Installs the fake and returns a reference to it. The runtime owns it from then on, so the
  // reference holds only until another history engine is installed.
  FakeHistory& fake() {
    auto engine = std::make_unique<FakeHistory>();
    FakeHistory* raw = engine.get();
    rt().history.install(std::move(engine));
    return *raw;
  }
  std::int64_t now() const { return tools_.clock.now_ms(); }
};

TEST_F(HistoryQueryTool, WindowAndPointBudgetAsPassedOn) {
  FakeHistory& history = fake();
  constexpr std::int64_t kHour = 3'600'000;
  // Read once for the whole table. The rows match to the millisecond because nothing in this test
  // advances the clock.
  const std::int64_t t = now();
  struct Row {
    const char* arguments;
    std::int64_t start_ms;
    std::int64_t end_ms;
    std::uint64_t max_points;
  };
  // Without start_ms the window runs back from its end: 24 hours by default, at least 0.1 hour
  // (360,000 ms) and at most 8,760 hours. A given start_ms wins over hours, and a start after the
  // end is passed on as it is. With end_ms -100 and one hour, the start is -3,600,100. Points
  // default to 120 and are held between 10 and 1,000, but a negative number gives the default and
  // not 10.
  const Row rows[] = {
      {R"({"tags":["T"]})", t - 24 * kHour, t, 120},
      {R"({"tags":["T"],"hours":0})", t - 360'000, t, 120},
      {R"({"tags":["T"],"hours":10000})", t - 8760 * kHour, t, 120},
      {R"({"tags":["T"],"hours":1.5})", t - 5'400'000, t, 120},
      {R"({"tags":["T"],"hours":1,"start_ms":1000})", 1000, t, 120},
      {R"({"tags":["T"],"start_ms":5000,"end_ms":1000})", 5000, 1000, 120},
      {R"({"tags":["T"],"end_ms":-100,"hours":1})", -100 - kHour, -100, 120},
      {R"({"tags":["T"],"max_points":5})", t - 24 * kHour, t, 10},
      {R"({"tags":["T"],"max_points":5000})", t - 24 * kHour, t, 1000},
      {R"({"tags":["T"],"max_points":-1})", t - 24 * kHour, t, 120},
      {R"({"tags":["T"],"max_points":300})", t - 24 * kHour, t, 300},
  };
  for (const Row& row : rows) {
    history.calls.clear();
    const ToolAnswer a = tools_.call("quarn_history_query", row.arguments);
    ASSERT_FALSE(a.is_error) << row.arguments << " " << a.text;
    // One tag leads to exactly one query. The check must stop the test on failure, since the next
    // line takes element 0.
    ASSERT_EQ(history.calls.size(), 1u) << row.arguments;
    const SeriesCall& c = history.calls[0];
    EXPECT_EQ(c.start_ms, row.start_ms) << row.arguments;
    EXPECT_EQ(c.end_ms, row.end_ms) << row.arguments;
    EXPECT_EQ(c.max_points, row.max_points) << row.arguments;
    // The answer reports the window actually used, after defaults and limits, so a caller can see
    // that its request was adjusted.
    EXPECT_EQ(at(a.value, "start_ms"), core_json::Value(row.start_ms)) << row.arguments;
    EXPECT_EQ(at(a.value, "end_ms"), core_json::Value(row.end_ms)) << row.arguments;
  }
  // Covers all the rows above. The alarm and OEE tools differ here, as they run a pass before they
  // read.
  EXPECT_EQ(passes(), 0) << "the history query collects nothing";
}

TEST_F(HistoryQueryTool, NamesAndFailures) {
  FakeHistory& history = fake();
  // Names are trimmed and blank ones dropped before querying: three entries give two series, "T"
  // and "U", in the order sent.
  const ToolAnswer two = tools_.call("quarn_history_query", R"({"tags":[" T ","  ","U"]})");
  ASSERT_FALSE(two.is_error) << two.text;
  EXPECT_EQ(at(two.value, "series_count"), core_json::Value(2));
  ASSERT_EQ(history.calls.size(), 2u);
  EXPECT_EQ(history.calls[0].tag, "T");
  EXPECT_EQ(history.calls[1].tag, "U");
  EXPECT_EQ(at(at(two.value, "series").as_array()[1], "tag").as_string(), "U");
  EXPECT_EQ(key_shape(two.text, 2),
            R"({"end_ms":0,"series":[{"downsampled":"…","label":"…","points":"…",)"
            R"("raw_count":"…","stats":"…","tag":"…","unit":"…"}],"series_count":0,)"
            R"("start_ms":0})");

  // Emptied so that the final check speaks only of the refused calls: neither list may reach the
  // engine.
  history.calls.clear();
  for (const char* arguments :
       {R"({"tags":["  ","\t"]})", R"({"tags":[]})"}) {
    const ToolAnswer a = tools_.call("quarn_history_query", arguments);
    EXPECT_TRUE(a.is_error) << arguments;
    // A list of blanks is refused with the same words as an empty list, because the check comes
    // after trimming.
    EXPECT_EQ(a.error(), "tags 必须为非空变量名数组") << arguments;
  }
  EXPECT_TRUE(history.calls.empty());

  history.error = quarn_core::Error("磁盘已满").context("读取历史日文件失败");
  const ToolAnswer failed = tools_.call("quarn_history_query", R"({"tags":["T"]})");
  EXPECT_TRUE(failed.is_error);
  // The tool puts its own prefix in front of the joined error, which runs from the outer context
  // to the root cause.
  EXPECT_EQ(failed.error(), "查询历史趋势失败：读取历史日文件失败: 磁盘已满");
}

TEST_F(HistoryQueryTool, OverRealDayFiles) {
  auto engine = halvane::runtime::open_history_engine(tools_.data_dir() / "history", tools_.clock);
  ASSERT_TRUE(engine) << engine.error().joined();
  quarn_core::history::HistoryGroup group = halvane_test::group_named("g1", {"T"});
  // With no minimum interval, the spacing of the ticks cannot keep a sample from being stored.
  group.min_interval_sec = 0;
  // Stores the values 10 to 14 one minute apart. The clock ends five minutes after the first
  // sample, well inside the one-hour window queried below.
  for (int i = 0; i < 5; ++i) {
    LiveValues values;
    values["T"] = LiveValue{"T", PointValue(10.0 + i), PointQuality::good, "", "test"};
    ASSERT_TRUE((*engine)->record_tick(std::span(&group, 1), values, tools_.clock.now_ms()));
    tools_.clock.advance(std::chrono::minutes(1));
  }
  // Installed only after the samples are written; until then the test is the engine's sole user.
  rt().history.install(std::move(*engine));
  const ToolAnswer a = tools_.call("quarn_history_query", R"({"tags":["T"],"hours":1})");
  ASSERT_FALSE(a.is_error) << a.text;
  const core_json::Value& series = at(a.value, "series").as_array().at(0);
  EXPECT_EQ(at(series, "raw_count"), core_json::Value(5)) << a.text;
  // Five samples are far below the default budget of 120 points, so none is merged away and both
  // counts are 5.
  EXPECT_EQ(length(series, "points"), 5u);
}

// --- OEE ------------------------------------------------------------------

struct DashboardCall {
  // Optional, so that an argument left out can be told from one sent as an empty string; the rows
  // below depend on that difference.
  std::optional<std::string> date, shift_id, screen_id;
  bool operator==(const DashboardCall&) const = default;
};

class FakeOee final : public quarn_history::oee_store::OeeEngine {
 public:
  quarn_core::Status record_tick(const quarn_core::oee::OeeProjectConfig&,
                                 const quarn_history::oee_store::DeviceStatuses&,
                                 const quarn_history::oee_store::AlarmDevices&, const LiveValues&,
                                 std::int64_t) override {
    return {};
  }
  quarn_core::Result<quarn_history::oee_store::OeeSummary> query_dashboard(
      const quarn_core::oee::OeeProjectConfig&, const std::optional<std::string>& date,
      const std::optional<std::string>& shift, const std::optional<std::string>& screen,
      std::int64_t) override {
    // Records the filters as received, before a chosen failure can end the call.
    calls.push_back({date, shift, screen});
    if (error) return std::unexpected(*error);
    quarn_history::oee_store::OeeSummary s;
    // The test builds the same summary by hand and compares the whole answer, so the two must be
    // changed together.
    s.date = "2026-01-01";
    s.shift_name = "白班";
    return s;
  }
  quarn_core::Status flush_open_segments() override { return {}; }
  std::vector<DashboardCall> calls;
  std::optional<quarn_core::Error> error;
};

TEST_F(PlantTools, OeeSummaryArgumentsFailureAndTheSummaryItself) {
  auto engine = std::make_unique<FakeOee>();
  // Bound before the move. The object stays where it is when its owner changes, so the reference
  // remains good while the engine is installed.
  FakeOee& oee = *engine;
  rt().oee.install(std::move(engine));
  struct Row {
    const char* arguments;
    DashboardCall passed;
  };
  // Texts are trimmed but never dropped: a date of two spaces arrives as an empty string, " day "
  // as "day", and an empty screen_id stays empty. Only an argument that was not sent arrives as
  // nullopt.
  const Row rows[] = {
      {R"({})", {}},
      {R"({"date":"  ","shift_id":" day ","screen_id":"s1"})", {"", "day", "s1"}},
      {R"({"date":"2026-01-01","screen_id":""})", {"2026-01-01", std::nullopt, ""}},
  };
  for (const Row& row : rows) {
    oee.calls.clear();
    const ToolAnswer a = tools_.call("quarn_oee_summary", row.arguments);
    ASSERT_FALSE(a.is_error) << a.text;
    ASSERT_EQ(oee.calls.size(), 1u) << row.arguments;
    EXPECT_EQ(oee.calls[0], row.passed) << row.arguments;
  }
  // Only a lower bound, after three calls; the alarm test is the one that fixes the number of
  // passes for a single call.
  EXPECT_GE(passes(), 1) << "a collection pass before the statistics";

  quarn_history::oee_store::OeeSummary expected;
  expected.date = "2026-01-01";
  expected.shift_name = "白班";
  const ToolAnswer a = tools_.call("quarn_oee_summary");
  // The answer is the engine's summary written out as it stands, including the fields left at
  // their defaults, with nothing added by the tool.
  EXPECT_EQ(a.value, quarn_core::record::to_value(expected));
  EXPECT_EQ(key_shape(a.text, 1),
            R"({"daily_trend":"…","date":"…","equipments":"…","overview":"…","read_only":"…",)"
            R"("recent_segments":"…","screen_id":"…","shift_id":"…","shift_name":"…","shifts":"…"})");

  // Set last, since from here on each dashboard query fails.
  oee.error = quarn_core::Error("数据库锁定").context("读取设备统计失败");
  const ToolAnswer failed = tools_.call("quarn_oee_summary");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.error(), "查询 OEE 统计失败：读取设备统计失败: 数据库锁定");
}

TEST_F(PlantTools, OeeSummaryOverTheRealStore) {
  quarn_history::oee_store::EngineDeps deps;
  // The engine gets a pointer to the fixture's clock, not a clock of its own, so it shares the
  // test's time and relies on the fixture outliving it.
  deps.clock = &tools_.clock;
  auto engine = quarn_history::oee_store::StoredOeeEngine::in_memory(std::move(deps));
  ASSERT_TRUE(engine) << engine.error().joined();
  rt().oee.install(std::move(*engine));
  // Nothing has been recorded, yet the query succeeds. The date comes back as asked, and with no
  // screen given the summary names its scope "all".
  const ToolAnswer a = tools_.call("quarn_oee_summary", R"({"date":"2026-01-01"})");
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(at(a.value, "date").as_string(), "2026-01-01");
  EXPECT_EQ(at(a.value, "screen_id").as_string(), "all");
  EXPECT_EQ(at(a.value, "read_only"), core_json::Value(true));
}

}  // namespace
