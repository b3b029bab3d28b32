// Collection passes over real project files, the real realtime store and a
// real plugin host whose driver plugin answers from a script: which path a
// configuration takes, which tags each tick reads, what failed reads leave in
// the store and the snapshots, the discard of passes whose settings changed,
// the communication texts, and what reaches the recorder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_once.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane::runtime::AlarmRules;
using halvane::runtime::AlarmTickOutput;
using halvane::runtime::ChannelStatus;
using halvane::runtime::CollectConfig;
using halvane::runtime::CollectRuntime;
using halvane::runtime::HistoryGroups;
using halvane::runtime::ScreensAndSnapshots;
using halvane_test::LogCapture;
using halvane_test::ProjectDir;
using halvane_test::ScreenBuilder;
using halvane_test::ScriptedTools;
using halvane_test::ToolOutcome;
using quarn_collect::realtime::CommStatus;
using quarn_collect::realtime::ScreenLive;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::channel::DatasourceMode;
using quarn_core::screen::PointQuality;
using quarn_core::screen::Screen;
using quarn_core::tag_table::CollectPolicy;
using quarn_core::tag_table::TagDef;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using namespace std::chrono_literals;

// The fixture registers this name as the driver's read tool, scripts answers under it and counts
// calls by it, so all three must use the same constant.
constexpr const char* kReadTool = "read_points";

// Every hand-over the pass made, with what it was given.
class FakeRecorder final : public halvane::runtime::TickRecorder {
 public:
  struct Call {
    std::vector<std::string> screen_ids;
    std::size_t snapshots = 0;
    std::size_t tags = 0;
    // Kept so a test can compare the recording thread with its own.
    std::thread::id thread;
  };

  // Copies ids and counts out of the arguments instead of holding on to them, since they are
  // borrowed for the call. The entry is stored before `edit` runs, so it describes the snapshots
  // as the pass handed them over.
  void record_tick(CollectRuntime& /*runtime*/, std::span<const Screen> screens,
                   std::vector<ScreenLive>& snapshots,
                   const halvane::runtime::PassFiles& files) override {
    Call call;
    for (const Screen& s : screens) call.screen_ids.push_back(s.id);
    call.snapshots = snapshots.size();
    call.tags = files.tags->size();
    call.thread = std::this_thread::get_id();
    calls.push_back(std::move(call));
    if (edit) edit(snapshots);
  }
  // The empty output keeps alarms out of these tests; what the pass does with recorded alarms is
  // not exercised here.
  AlarmTickOutput evaluate_alarms(CollectRuntime& /*runtime*/, std::span<const TagDef> /*tags*/,
                                  const halvane::runtime::AlarmRules* /*rules*/,
                                  std::optional<halvane::runtime::ScreensAndSnapshots> /*given*/) override {
    return {};
  }

  // Filled on whichever thread does the recording and not locked: read it after the pass has
  // returned or its thread has been joined.
  std::vector<Call> calls;
  // Optional hook that changes the snapshots in place, to show whether the caller of the pass gets
  // the changed ones.
  std::function<void(std::vector<ScreenLive>&)> edit;
};

// The defaults fit the usual case of a tag polled once a second on the channel `plc`. Pass an
// empty channel for tags that name none, such as internal and calculated ones.
TagDef tag(std::string name, CollectPolicy policy, std::uint64_t poll_ms = 1000,
           std::string channel = "plc") {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.collect_mode = policy;
  t.poll_interval_ms = poll_ms;
  t.channel_id = std::move(channel);
  return t;
}

// `plugin_id` and `protocol` must match the plugin and driver the fixture installs, or the channel
// finds no reader. An empty name falls back to the id.
ChannelConfig plugin_channel_named(std::string id, std::string name = {}) {
  ChannelConfig c;
  c.id = id;
  c.name = name.empty() ? id : std::move(name);
  c.kind = ChannelKind::plugin_driver;
  c.plugin_id = "modbus";
  c.protocol = "modbus_tcp";
  // The id is moved here, after its other two uses; moving it earlier would leave the later ones
  // with an emptied string.
  c.params = quarn_core::json::Object{{"unit", std::move(id)}};
  return c;
}

ChannelConfig sim_channel(std::string id) {
  ChannelConfig c;
  c.id = c.name = std::move(id);
  c.kind = ChannelKind::sim;
  c.protocol = "sim";
  return c;
}

// A driver reply with one good sample per name, each of that value.
std::string reply_of(const std::vector<std::string>& names, int value) {
  // Joined by hand: the comma goes in front of a sample when something is already there, so an
  // empty name list still gives valid JSON.
  std::string samples;
  for (const auto& n : names)
    samples += fmt::format(R"({}"{}":{{"quality":"good","value":{}}})", samples.empty() ? "" : ",",
                           n, value);
  // Doubled braces are literal ones for fmt. For the name A and value 1 the result is
  // {"online":true,"samples":{"A":{"quality":"good","value":1}}}.
  return fmt::format(R"({{"online":true,"samples":{{{}}}}})", samples);
}

// The tag names one read call asked for, in the order sent.
std::vector<std::string> names_of(const halvane_test::ToolCall& call) {
  // Matches compact JSON, with no space after the colon. The `re` delimiter is needed because the
  // pattern itself contains a parenthesis followed by a quote, which would end a plain raw string.
  static const std::regex name(R"re("name":"([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(call.arguments.begin(), call.arguments.end(), name);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Points are keyed by an id of their own, so the tag is found by a scan and the first match wins.
// The pointer leads into `live` and is valid as long as that snapshot is; null means the tag is
// not shown on the screen.
const quarn_collect::realtime::LivePoint* point_of(const ScreenLive& live, std::string_view tag) {
  for (const auto& [id, p] : live.points)
    if (p.tag == tag) return &p;
  return nullptr;
}

// Runs a pass entry that returns nothing.
void run(quarn_core::Async<void> work) {
  (void)halvane_test::run_awaitable([](quarn_core::Async<void> w) -> quarn_core::Async<int> {
    // Wraps the void work in a coroutine with a result for `run_awaitable`. The work comes in as a
    // parameter, not a capture, so it lives in the coroutine frame and not in the temporary
    // lambda.
    co_await std::move(w);
    co_return 0;
  }(std::move(work)));
}

// Owns one application state with a plugin driver that answers from a script. A test writes the
// tag table through `project_`, picks channels with `configure`, scripts replies through `tools_`,
// runs `pass` and then looks at the calls, the store, the snapshots and `recorder_`.
class CollectOnce : public testing::Test {
 protected:
  CollectOnce() {
    // No history group: a seeded one would make every tag needed on every pass.
    project_.history({});
    // The spec ties the protocol name carried by the channels to the tool that reads them.
    DriverSpec spec;
    spec.protocol = "modbus_tcp";
    spec.probe = "probe";
    spec.read = kReadTool;
    spec.protocol_meta.protocol = "modbus_tcp";
    rt().plugins->records().install({"modbus", "Modbus 驱动", std::nullopt,
                                     InstalledPlugin::Manifest{std::move(spec)},
                                     tools_.connection("modbus")});
    // Standing reply until a test sets another: every known name reads good with value 1. The
    // calculated-tag test counts on that 1.
    answer(1);
    rt().recorder = recorder_;
  }

  CollectRuntime& rt() { return *state_->runtime; }

  // Replaces the whole configuration, so nothing of an earlier call is left over. It does not
  // raise `config_generation`; a test that changes settings during a pass has to do that itself.
  void configure(std::vector<ChannelConfig> channels, DatasourceMode mode = DatasourceMode::sim,
                 std::string ulto_url = {}) {
    CollectConfig c;
    c.mode = mode;
    c.ulto_url = std::move(ulto_url);
    c.poll_interval_ms = 1000;
    c.channels = std::move(channels);
    *rt().config.write() = std::move(c);
  }

  // The reply lists all of `all_names_` whatever was asked for. A tag outside that list therefore
  // gets no sample, which is how a missing point is played.
  void answer(int value) { tools_.set(kReadTool, ToolOutcome::text(reply_of(all_names_, value))); }

  // `scheduled` true is the loop's tick, which reads due tags and respects a back-off. False is an
  // explicit collect, which reads without waiting for either. The call blocks until the pass is
  // over, so `screens` may be a temporary.
  std::vector<ScreenLive> pass(bool scheduled, const std::vector<Screen>& screens = {}) {
    return halvane_test::run_awaitable(halvane::runtime::collect_once(rt(), screens, scheduled));
  }

  // The names every read since call number `from` asked for.
  std::set<std::string> read_since(std::size_t from) const {
    // A set, because one pass may spread its names over several calls and neither order nor
    // repeats matter here. With `from` equal to the current call count the result is empty.
    std::set<std::string> out;
    const auto calls = tools_.calls_of(kReadTool);
    for (std::size_t i = from; i < calls.size(); ++i)
      for (auto& n : names_of(calls[i])) out.insert(n);
    return out;
  }
  std::size_t reads() const { return tools_.calls_of(kReadTool).size(); }

  // Returns a copy taken under the lock, so the caller can inspect it without holding the store.
  // No value means the store has no sample for the name, which differs from a stored sample of bad
  // quality.
  std::optional<quarn_collect::ulto::UltoSample> stored(const std::string& name) {
    const auto store = rt().realtime.lock();
    const auto it = store->latest().find(name);
    if (it == store->latest().end()) return std::nullopt;
    return it->second;
  }
  // The marker keeps a tag without any recorded source apart from one whose source is an empty
  // string.
  std::string source_of(const std::string& name) {
    const auto store = rt().realtime.lock();
    const auto it = store->sources().find(name);
    return it == store->sources().end() ? "<none>" : it->second;
  }

  // Declaration order matters: the state, the project files and the tools are built from the
  // directory and the clock, so those two must be constructed first and destroyed last.
  halvane_test::TempDir dir_;
  halvane_test::ManualClock clock_;
  std::shared_ptr<halvane::AppState> state_ =
      halvane_test::make_app_state(dir_, {.clock = &clock_});
  ProjectDir project_{dir_.data_dir()};
  ScriptedTools tools_{&clock_};
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  // Names the driver answers for. Adding `Gone` here would break the test that expects it to be
  // reported as not existing.
  std::vector<std::string> all_names_ = {"A", "B", "Fast", "Huge", "P", "Page", "Slow"};
};

// The path taken is told from outside: by plugin calls, by gateway requests and, for the
// simulator, by the status records it leaves for the channels.
TEST_F(CollectOnce, PathFollowsTheChannelsInForce) {
  halvane_test::FakeUltoGateway gateway;
  gateway.set_default("/v1/cms/io/read",
                      halvane_test::ScriptedReply::json(R"({"tagDatas":{"A":{"data":1.5}}})"));
  // The tag names no channel, yet the plugin row expects one read: it goes to the channel that is
  // configured.
  project_.tags({tag("A", CollectPolicy::proactive, 1000, "")});
  ChannelConfig off = plugin_channel_named("off");
  off.enabled = false;

  struct Row {
    const char* what;
    std::vector<ChannelConfig> channels;
    DatasourceMode mode;
    bool sim_pass;
    std::size_t plugin_reads;
    bool gateway_read;
  };
  // The gateway address is set in every row, so a request in a row other than the third would mean
  // the address alone had chosen the path.
  const std::vector<Row> rows = {
      {"implicit simulator", {}, DatasourceMode::sim, true, 0, false},
      {"simulator and a disabled channel",
       {sim_channel("s1"), off},
       DatasourceMode::sim,
       true,
       0,
       false},
      {"old gateway setting on the loop's tick", {}, DatasourceMode::ulto, false, 0, true},
      {"plugin channel", {plugin_channel_named("plc")}, DatasourceMode::sim, false, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Records of an earlier row would otherwise satisfy the check of a later one.
    rt().channel_status.lock()->clear();
    configure(row.channels, row.mode, gateway.base_url());
    // Both counters run on through all rows, so each row compares with its own starting point.
    const std::size_t plugin_before = reads();
    const std::size_t gateway_before = gateway.requests().size();
    // Far beyond the tag's interval of 1000 ms, so it is due in every row.
    clock_.advance(1h);
    (void)pass(true);
    EXPECT_EQ(reads() - plugin_before, row.plugin_reads);
    EXPECT_EQ(gateway.requests().size() > gateway_before, row.gateway_read);
    if (row.sim_pass) {
      const auto records = rt().channel_status.lock();
      // Compared with the effective list because `row.channels` is empty for the implicit
      // simulator.
      const auto in_force = collect_config(rt()).effective_channels();
      ASSERT_EQ(records->size(), in_force.size());
      for (const ChannelConfig& c : in_force) {
        ASSERT_TRUE(records->contains(c.id)) << c.id;
        // A disabled channel gets a record as well, offline but stamped with the time of the pass.
        EXPECT_EQ(records->at(c.id).online, c.enabled) << c.id;
        EXPECT_EQ(records->at(c.id).last_ok_at, "09:00:00") << c.id;  // the hour moved on
      }
    }
    // Without this the second simulator row would be stamped 10:00:00. Monotonic time must keep
    // going, as the intervals are measured with it.
    clock_.set_ms(1'767'225'600'000);  // local 08:00 again; monotonic time goes on
  }
}

// One script of ticks over one screen: which names each step reads.
TEST_F(CollectOnce, DueTagsAndWhatEachKindOfPassSelects) {
  // `Page` is read automatically when someone looks, `Asked` not even then. `Huge` is on no screen
  // and still read, because proactive tags do not depend on being shown.
  project_.tags({tag("Slow", CollectPolicy::proactive, 5000),
                 tag("Fast", CollectPolicy::proactive, 50),
                 tag("Huge", CollectPolicy::proactive, 120000), tag("Page", CollectPolicy::auto_),
                 tag("Asked", CollectPolicy::on_demand)});
  configure({plugin_channel_named("plc")});
  const std::vector<Screen> screens = {
      ScreenBuilder("main").unit("u1", "泵", {"Page", "Asked", "Slow"}).build()};

  struct Step {
    const char* what;
    // Relative to the step before, so inserting or reordering steps shifts every later due time.
    std::chrono::milliseconds advance;
    bool scheduled;
    std::function<void()> setup;
    std::set<std::string> read;
  };
  // Sets the number of viewers of the screen. `n` is captured by value because the closure runs
  // later, in the step loop.
  const auto watch = [this](std::uint64_t n) {
    return [this, n] { (*rt().subscriptions.lock())["main"] = n; };
  };
  // Running times in ms are 0, 99, 100, 1000, 2000, 5000, 7000, 8000, 9000, 10000, 25000, 61999
  // and 62000. `Slow` is read at 2000 by the explicit collect, so it is next due at 7000, not
  // 5000. The tag list window opened at 10000 ends at 25000, and a tick at exactly that time finds
  // it closed. At 62000 `Huge` is alone, since `Fast` was read 1 ms before.
  const std::vector<Step> steps = {
      {"first tick: the always-collected tags", 0ms, true, {}, {"Fast", "Huge", "Slow"}},
      {"50 ms counts as 100 ms", 99ms, true, {}, {}},
      {"100 ms later", 1ms, true, {}, {"Fast"}},
      {"tick at 1 s", 900ms, true, {}, {"Fast"}},
      {"explicit collect: every shown tag but on-demand",
       1000ms,
       false,
       {},
       {"Fast", "Huge", "Page", "Slow"}},
      {"5 s after the first tick the slow tag was restarted", 3000ms, true, {}, {"Fast"}},
      {"5 s after the explicit collect", 2000ms, true, {}, {"Fast", "Slow"}},
      {"screen watched", 1000ms, true, watch(1), {"Fast", "Page"}},
      {"watch count back to 0", 1000ms, true, watch(0), {"Fast"}},
      {"tag list viewed",
       1000ms,
       true,
       [this] { *rt().tag_view_until.lock() = clock_.monotonic() + 15s; },
       {"Fast", "Page"}},
      {"tag list window closed", 15000ms, true, {}, {"Fast", "Slow"}},
      // The explicit collect at 2 s restarted it; 120000 ms acts as 60000 ms.
      {"just before the clamped interval", 62000ms - 25000ms - 1ms, true, {}, {"Fast", "Slow"}},
      {"at the clamped interval", 1ms, true, {}, {"Huge"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Time moves before the setup runs, so a window opened by a step counts from that step's own
    // time.
    clock_.advance(step.advance);
    if (step.setup) step.setup();
    const std::size_t before = reads();
    (void)pass(step.scheduled, screens);
    EXPECT_EQ(read_since(before), step.read);
  }
}

// The read is held open so that the change is certain to fall inside the pass, after it has
// started from the old settings.
TEST_F(CollectOnce, APassWhoseSettingsChangeIsThrownAwayAndRunAgain) {
  project_.tags({tag("P", CollectPolicy::proactive)});
  configure({plugin_channel_named("plc")});
  LogCapture log(halvane::logging::logger("halvane::runtime"));
  tools_.enqueue(kReadTool, ToolOutcome::text(reply_of({"P"}, 1)).held());

  // The pass needs a thread of its own, as this one has to change the settings while the read is
  // waiting.
  std::thread runner([this] { (void)pass(true); });
  ASSERT_TRUE(tools_.wait_until_held(1, 10s));
  // New settings while the read waits: the channel is switched off.
  ChannelConfig off = plugin_channel_named("plc");
  // With the channel off the repeated pass has nothing to ask the driver, which is why a single
  // read is expected below.
  off.enabled = false;
  configure({off});
  ++rt().config_generation;
  tools_.release();
  runner.join();

  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(stored("P"), std::nullopt) << "nothing of the first pass reached the store";
  // The discarded pass is not handed to the recorder; the one that replaces it is.
  EXPECT_EQ(recorder_->calls.size(), 1u);
  EXPECT_EQ(log.messages(spdlog::level::debug),
            std::vector<std::string>{"采集途中数据源配置已变，丢弃本轮结果重采"});
}

// Bounds the repetition: settings that change during every pass would otherwise keep a collect
// from ever finishing.
TEST_F(CollectOnce, TheThirdPassStandsWhateverChanges) {
  project_.tags({tag("P", CollectPolicy::proactive)});
  configure({plugin_channel_named("plc")});
  // Each value equals the number of its pass, so the stored value tells which pass was kept. The
  // fourth reply is there so that a wrongly started fourth pass would show as an extra read.
  for (int value : {1, 2, 3, 4})
    tools_.enqueue(kReadTool, ToolOutcome::text(reply_of({"P"}, value)).held());

  std::thread runner([this] { (void)pass(false); });
  for (std::size_t i = 0; i < 3; ++i) {
    // A released call counts as held until it has answered; the next pass's
    // call comes after that.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Uses real time because the manual clock stands still; the deadline keeps a missing call from
    // hanging the test.
    while (reads() < i + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(tools_.wait_until_held(1, 10s)) << "pass " << i + 1;
    // Raising the generation is enough to make a pass count as outdated, even with identical
    // settings. In the third round it must have no effect.
    ++rt().config_generation;
    tools_.release();
  }
  runner.join();

  EXPECT_EQ(reads(), 3u);
  ASSERT_TRUE(stored("P"));
  // 3.0 comes from the third reply, so neither of the two discarded passes left its value.
  EXPECT_EQ(stored("P")->value, quarn_core::screen::PointValue(3.0));
  EXPECT_EQ(recorder_->calls.size(), 1u);
}

// Four ways a tag can end up, checked in both places a reader may look: the store and the screen
// snapshot returned by the same pass.
TEST_F(CollectOnce, FailedAndMissingReadsShowInStoreAndSnapshot) {
  ChannelConfig off = plugin_channel_named("off");
  off.enabled = false;
  ChannelConfig bare;  // a gateway channel without address
  bare.id = bare.name = "bare";
  bare.kind = ChannelKind::ulto;
  bare.protocol = "ulto";
  // One tag for each outcome: answered, asked for but absent from the reply, on a disabled
  // channel, and on a channel that cannot be contacted.
  project_.tags({tag("P", CollectPolicy::proactive), tag("Gone", CollectPolicy::proactive),
                 tag("D", CollectPolicy::proactive, 1000, "off"),
                 tag("G", CollectPolicy::proactive, 1000, "bare")});
  configure({plugin_channel_named("plc"), off, bare});
  const std::vector<Screen> screens = {
      ScreenBuilder("main").unit("u1", "泵", {"P", "Gone", "D", "G"}).build()};

  auto live = pass(true, screens);
  ASSERT_EQ(live.size(), 1u);
  struct Row {
    std::string tag;
    PointQuality quality;
    std::string source;
  };
  for (const Row& row : {Row{"P", PointQuality::good, "modbus_tcp"},
                         Row{"Gone", PointQuality::not_exist, "modbus_tcp"},
                         Row{"D", PointQuality::device_disconnect, "disabled"},
                         Row{"G", PointQuality::not_inited, "ulto"}}) {
    SCOPED_TRACE(row.tag);
    const auto s = stored(row.tag);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->quality, row.quality);
    EXPECT_EQ(source_of(row.tag), row.source);
    const auto* p = point_of(live[0], row.tag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->quality, row.quality);
    // A failed tag is still stored, with no value but with the time of the pass.
    if (row.quality != PointQuality::good) {
      EXPECT_EQ(s->value, std::nullopt);
      EXPECT_EQ(s->time, "08:00:00");
    }
  }

  // Nothing is due now, yet the disabled channel's tags are written again.
  rt().realtime.lock()->clear_tags(std::vector<std::string>{"D"});
  const std::size_t before = reads();
  (void)pass(true, screens);
  EXPECT_EQ(reads(), before);
  ASSERT_TRUE(stored("D"));
  EXPECT_EQ(stored("D")->quality, PointQuality::device_disconnect);
  EXPECT_EQ(source_of("D"), "disabled");
}

// After a failed read the loop leaves the device alone for a while, whereas a collect somebody
// asked for tries at once.
TEST_F(CollectOnce, TheLoopRespectsABackOffAndAnExplicitCollectDoesNot) {
  project_.tags({tag("P", CollectPolicy::proactive)});
  configure({plugin_channel_named("plc")});
  tools_.set(kReadTool, ToolOutcome::failure("插件进程退出（1）"));
  (void)pass(true);
  ASSERT_EQ(reads(), 1u);
  EXPECT_EQ(stored("P")->quality, PointQuality::device_disconnect);

  // The device would answer again from here on, so a stale quality after the next tick shows that
  // it was not asked.
  answer(7);
  clock_.advance(1000ms);  // due again, but inside the 2 s back-off
  (void)pass(true);
  EXPECT_EQ(reads(), 1u) << "the tick did not contact the device";
  EXPECT_EQ(stored("P")->quality, PointQuality::device_disconnect);

  (void)pass(false);
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(stored("P")->quality, PointQuality::good);
  EXPECT_EQ(stored("P")->value, quarn_core::screen::PointValue(7.0));
}

// The channels are configured with b before a, so the two orders differ: reading goes a then b,
// the text lists PLC-B first.
TEST_F(CollectOnce, ChannelsAreReadByIdAndListedInConfigurationOrder) {
  project_.tags({tag("A", CollectPolicy::proactive, 1000, "plc_a"),
                 tag("B", CollectPolicy::proactive, 1000, "plc_b")});
  configure({plugin_channel_named("plc_b", "PLC-B"), plugin_channel_named("plc_a", "PLC-A")});
  const auto live = pass(true, {ScreenBuilder("main").unit("u1", "泵", {"A"}).build()});

  const auto calls = tools_.calls_of(kReadTool);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(names_of(calls[0]), std::vector<std::string>{"A"});
  EXPECT_EQ(names_of(calls[1]), std::vector<std::string>{"B"});
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].comm.mode, "multi");
  EXPECT_EQ(live[0].comm.label, "多通道在线（2/2）");
  EXPECT_EQ(live[0].comm.detail, "PLC-B 在线(0ms) · PLC-A 在线(0ms)");
}

// No fixture is needed, as the text is computed from the given records alone.
TEST(ChannelsCommStatus, TextsByChannelCountAndState) {
  const auto channel = [](std::string name, ChannelKind kind, bool online, std::uint64_t rtt = 0,
                          std::optional<std::string> err = std::nullopt) {
    ChannelStatus s;
    s.id = s.name = std::move(name);
    s.kind = kind;
    // A simulator record gets the plugin protocol here, which has no effect on the rows because
    // simulators are not counted.
    s.protocol = kind == ChannelKind::ulto ? "ulto" : "modbus_tcp";
    s.enabled = true;
    s.online = online;
    s.last_rtt_ms = rtt;
    s.last_err = std::move(err);
    return s;
  };
  ChannelStatus off = channel("OFF", ChannelKind::plugin_driver, false);
  // The helper marks every channel enabled, so this one is switched off afterwards.
  off.enabled = false;
  const ChannelStatus sim = channel("SIM", ChannelKind::sim, true);
  const auto comm = [](std::string mode, std::string label, bool online, std::string detail) {
    return CommStatus{std::move(mode), std::move(label), online, std::move(detail), 0, 0};
  };
  struct Row {
    const char* what;
    std::vector<ChannelStatus> channels;
    CommStatus expected;
  };
  // Simulators and disabled channels drop out before counting: the third row passes four channels
  // and yields 1/2. Two or more counted channels give the mode `multi`, a single one gives its own
  // protocol and none gives `sim`. One online channel is enough for the online flag. A lone
  // gateway has texts of its own and, when offline, shows its last error or a fixed text if there
  // is none.
  const std::vector<Row> rows = {
      {"both online",
       {channel("PLC-1", ChannelKind::plugin_driver, true, 5),
        channel("PLC-2", ChannelKind::plugin_driver, true, 7)},
       comm("multi", "多通道在线（2/2）", true, "PLC-1 在线(5ms) · PLC-2 在线(7ms)")},
      {"both offline",
       {channel("PLC-1", ChannelKind::plugin_driver, false),
        channel("PLC-2", ChannelKind::plugin_driver, false)},
       comm("multi", "通道离线（0/2）", false, "PLC-1 离线 · PLC-2 离线")},
      {"one of two online",
       {channel("PLC-1", ChannelKind::plugin_driver, true, 12),
        channel("PLC-2", ChannelKind::plugin_driver, false), off, sim},
       comm("multi", "部分通道离线（1/2）", true, "PLC-1 在线(12ms) · PLC-2 离线")},
      {"implicit gateway offline",
       {channel("default_ulto", ChannelKind::ulto, false, 0, "通讯断开或超时：拒绝连接")},
       comm("ulto", "ULTO 离线", false, "通讯断开或超时：拒绝连接")},
      {"gateway offline without error",
       {channel("网关", ChannelKind::ulto, false)},
       comm("ulto", "ULTO 离线", false, "ULTO 通道离线")},
      {"gateway online",
       {channel("网关", ChannelKind::ulto, true, 9), sim},
       comm("ulto", "ULTO 实时", true, "通道「网关」在线（9ms）")},
      {"one plugin channel online",
       {channel("PLC-1", ChannelKind::plugin_driver, true, 3)},
       comm("modbus_tcp", "多通道在线（1/1）", true, "PLC-1 在线(3ms)")},
      {"nothing counted", {sim, off}, comm("sim", "多通道在线（0/0）", false, "")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(halvane::runtime::channels_comm_status(row.channels), row.expected);
  }
}

TEST_F(CollectOnce, CalculatedTagsReachTheSnapshotsOnBothPaths) {
  // An internal tag has its value from the table, so the formulas have a known input of 4 on
  // either path.
  TagDef base = tag("I", CollectPolicy::auto_, 1000, "");
  base.kind = quarn_core::tag_table::TagKind::internal;
  base.initial_value = quarn_core::screen::PointValue(4.0);
  const auto calc = [](std::string name, std::string formula) {
    TagDef t = tag(std::move(name), CollectPolicy::auto_, 1000, "");
    t.kind = quarn_core::tag_table::TagKind::calc;
    t.expression = std::move(formula);
    return t;
  };
  // C1 needs the internal tag alone, while C2 also needs P, which a channel has to deliver first.
  project_.tags(
      {base, calc("C1", "I + 1"), calc("C2", "I + P"), tag("P", CollectPolicy::proactive)});
  const std::vector<Screen> screens = {
      ScreenBuilder("main").unit("u1", "泵", {"C1", "C2"}).build()};
  for (const bool channels : {true, false}) {
    SCOPED_TRACE(channels ? "channel pass" : "simulator pass");
    configure(channels ? std::vector{plugin_channel_named("plc")} : std::vector<ChannelConfig>{});
    const auto live = pass(false, screens);
    ASSERT_EQ(live.size(), 1u);
    const auto* c1 = point_of(live[0], "C1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->value, quarn_core::screen::PointValue(5.0));
    // On the simulator path P has no fixed value, so C2 is checked on the channel path alone: 4 +
    // 1 = 5. That it holds at all means calculation comes after the reads of the pass.
    if (channels) {
      // P reads 1 in this very pass.
      const auto* c2 = point_of(live[0], "C2");
      ASSERT_NE(c2, nullptr);
      EXPECT_EQ(c2->value, quarn_core::screen::PointValue(5.0));
    }
  }
}

// The calculated samples of one simulator pass are written over by the next:
// a tag no longer calculated shows its simulated value again, a new one and a
// changed formula show their own.
TEST_F(CollectOnce, CalculatedTagsFollowTheTableFromPassToPass) {
  TagDef base = tag("I", CollectPolicy::auto_, 1000, "");
  base.kind = quarn_core::tag_table::TagKind::internal;
  base.initial_value = quarn_core::screen::PointValue(4.0);
  struct Step {
    const char* label;
    // A name left out is written to the table as a plain tag.
    std::map<std::string, std::string> formulas;  // the calculated tags among C1..C3
    std::map<std::string, double> calculated;     // the others show "sim"
  };
  const Step steps[] = {
      {"two calculated", {{"C1", "I + 1"}, {"C2", "I + 2"}}, {{"C1", 5.0}, {"C2", 6.0}}},
      {"one plain again, one new, one changed",
       {{"C2", "I * 3"}, {"C3", "I + 3"}},
       {{"C2", 12.0}, {"C3", 7.0}}},
      {"none calculated", {}, {}},
      {"calculated again", {{"C2", "I + 2"}}, {{"C2", 6.0}}},
  };
  const std::vector<Screen> screens = {
      ScreenBuilder("main").unit("u1", "泵", {"C1", "C2", "C3"}).build()};
  // No channels, so all steps run on the simulator and in one runtime, where leftovers of a
  // previous pass could show.
  configure({});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    std::vector<TagDef> tags = {base};
    for (const char* name : {"C1", "C2", "C3"}) {
      TagDef t = tag(name, CollectPolicy::auto_, 1000, "");
      if (const auto f = step.formulas.find(name); f != step.formulas.end()) {
        t.kind = quarn_core::tag_table::TagKind::calc;
        t.expression = f->second;
      }
      tags.push_back(std::move(t));
    }
    // Rewrites the table on disk; the next pass has to notice the change by itself.
    project_.tags(tags);
    const auto live = pass(false, screens);
    ASSERT_EQ(live.size(), 1u);
    for (const char* name : {"C1", "C2", "C3"}) {
      SCOPED_TRACE(name);
      const auto* p = point_of(live[0], name);
      ASSERT_NE(p, nullptr);
      const auto calculated = step.calculated.find(name);
      if (calculated == step.calculated.end()) {
        // The simulated value is not predictable here, so the source is what tells that no
        // calculated sample remained.
        EXPECT_EQ(p->source, "sim");
      } else {
        EXPECT_EQ(p->source, "calc");
        EXPECT_EQ(p->value, quarn_core::screen::PointValue(calculated->second));
      }
    }
  }
}

// Collecting serves the store and the recorder too, so having no screen to fill must not end the
// pass early.
TEST_F(CollectOnce, WithoutScreensDueTagsAreStillRead) {
  project_.tags({tag("P", CollectPolicy::proactive)});
  configure({plugin_channel_named("plc")});
  EXPECT_TRUE(pass(true).empty());
  EXPECT_EQ(reads(), 1u);
  ASSERT_TRUE(stored("P"));
  EXPECT_EQ(stored("P")->quality, PointQuality::good);
  ASSERT_EQ(recorder_->calls.size(), 1u);
  EXPECT_EQ(recorder_->calls[0].snapshots, 0u);
  EXPECT_EQ(recorder_->calls[0].tags, 1u);
}

TEST_F(CollectOnce, ReturnsTheSnapshotsAsTheRecorderLeftThem) {
  // Changes the second snapshot alone, so the first shows what an untouched label looks like. `at`
  // throws if the pass hands over fewer than two.
  recorder_->edit = [](std::vector<ScreenLive>& snapshots) { snapshots.at(1).comm.label = "改过"; };
  for (const bool channels : {false, true}) {
    SCOPED_TRACE(channels);
    configure(channels ? std::vector{plugin_channel_named("plc")} : std::vector<ChannelConfig>{});
    // Run once for each path, since both have to return the same vector the recorder was given.
    const auto live = pass(false, {ScreenBuilder("a").build(), ScreenBuilder("b").build()});
    ASSERT_EQ(live.size(), 2u);
    EXPECT_NE(live[0].comm.label, "改过");
    EXPECT_EQ(live[1].comm.label, "改过");
  }
}

// The recording step writes files and databases: it must not hold up the
// loop that asked for the pass.
TEST_F(CollectOnce, RecordingRunsOffTheLoopThatAsked) {
  for (const bool channels : {false, true}) {
    SCOPED_TRACE(channels);
    configure(channels ? std::vector{plugin_channel_named("plc")} : std::vector<ChannelConfig>{});
    // Leaves the entry of this round as the first one, so index 0 below is not the previous
    // path's.
    recorder_->calls.clear();
    (void)pass(false, {ScreenBuilder("a").build()});
    ASSERT_EQ(recorder_->calls.size(), 1u);
    EXPECT_NE(recorder_->calls[0].thread, std::this_thread::get_id());
  }
}

// One unreadable screen must not cost the others their collection.
TEST_F(CollectOnce, CollectNowLoadsEveryScreenItCanAndSkipsTheRest) {
  project_.screen(ScreenBuilder("a-ok").build());
  // Listed under the id inside, but the folder of that id holds a broken file.
  project_.screen(ScreenBuilder("bad").build(), "listed-as-bad");
  // The listing finds `bad` through the other folder, but loading goes by id and lands on this
  // broken file.
  project_.raw("project/screens/bad/screen.json", "{ broken");
  // Listed under an id whose folder does not exist.
  project_.screen(ScreenBuilder("gone").build(), "listed-as-gone");
  project_.screen(ScreenBuilder("z-ok").build());
  LogCapture log(halvane::logging::logger("halvane::runtime"));

  run(halvane::runtime::collect_now(rt()));
  ASSERT_EQ(recorder_->calls.size(), 1u);
  EXPECT_EQ(recorder_->calls[0].screen_ids, (std::vector<std::string>{"a-ok", "z-ok"}));
  // Filtered by the start of the text, so unrelated warnings do not disturb the count.
  std::vector<std::string> load_warnings;
  for (const auto& line : log.messages(spdlog::level::warn))
    if (line.starts_with("采集轮询加载画面")) load_warnings.push_back(line);
  // The broken file is reported, the absent one is skipped silently: a screen may disappear
  // between listing and loading.
  ASSERT_EQ(load_warnings.size(), 1u);
  EXPECT_TRUE(load_warnings[0].starts_with("采集轮询加载画面 bad 失败：解析画面 JSON 失败："))
      << load_warnings[0];

  // A listing that fails collects nothing.
  std::filesystem::remove_all(project_.project() / "screens");
  // A plain file in place of the folder makes the listing itself fail, which is different from a
  // folder with no screens.
  project_.raw("project/screens", "not a folder");
  run(halvane::runtime::poll_screens(rt()));
  // Still the one call from before: the failed listing did not lead to an empty pass.
  EXPECT_EQ(recorder_->calls.size(), 1u);
  const auto warnings = log.messages(spdlog::level::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings.back().starts_with("采集轮询读取画面列表失败：")) << warnings.back();
}

TEST_F(CollectOnce, ActiveSubscriptionsAreTheWatchedIdsInByteOrder) {
  EXPECT_TRUE(halvane::runtime::active_subscriptions(rt()).empty());
  *rt().subscriptions.lock() = {{"b", 1}, {"a", 3}, {"c", 0}, {"B", 2}};
  // `c` has no viewers left and is dropped although its entry exists. Capitals sort first because
  // strings compare by byte: B is 0x42, a is 0x61.
  EXPECT_EQ(halvane::runtime::active_subscriptions(rt()), (std::set<std::string>{"B", "a", "b"}));
}

}  // namespace
