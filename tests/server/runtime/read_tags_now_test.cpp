// On-demand reads over real project files, the real realtime store and a
// real plugin host whose driver plugin answers from a script: which channel
// each name goes to, what every kind of answer becomes, what is stored, when
// the alarms are evaluated, and the written form of one result.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "core/record/write.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/read_tags_now.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane::runtime::AlarmRules;
using halvane::runtime::AlarmTickOutput;
using halvane::runtime::CollectConfig;
using halvane::runtime::CollectRuntime;
using halvane::runtime::HistoryGroups;
using halvane::runtime::ScreensAndSnapshots;
using halvane::runtime::TagReadResult;
using halvane_test::ScriptedTools;
using halvane_test::ToolOutcome;
using quarn_collect::realtime::ScreenLive;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using namespace std::chrono_literals;

// The driver's read tool, the scripted answers and the recorded calls are all keyed by this name,
// so they must stay the same.
constexpr const char* kReadTool = "read_points";

// Counts the alarm passes outside a tick.
class AlarmCounter final : public halvane::runtime::TickRecorder {
 public:
  void record_tick(CollectRuntime&, std::span<const Screen>, std::vector<ScreenLive>&,
                   const halvane::runtime::PassFiles& /*files*/) override {}
  // Keeps the sizes from the latest call, with absent rules counted as 0. The with_screens flag is
  // different: once a call passes screens it stays true, so a later false covers every call so
  // far.
  AlarmTickOutput evaluate_alarms(CollectRuntime&, std::span<const TagDef> tags,
                                  const halvane::runtime::AlarmRules* rules,
                                  std::optional<halvane::runtime::ScreensAndSnapshots> given) override {
    ++calls;
    last_tags = tags.size();
    last_rules = rules ? rules->size() : 0;
    with_screens = with_screens || given.has_value();
    return {};
  }
  int calls = 0;
  std::size_t last_tags = 0;
  std::size_t last_rules = 0;
  bool with_screens = false;
};

// The id is repeated in the unit parameter because the parameters reach the plugin with each call.
// That lets call_of tell which channel a recorded call was for.
ChannelConfig plugin_channel(std::string id) {
  ChannelConfig c;
  c.id = c.name = id;
  c.kind = ChannelKind::plugin_driver;
  c.plugin_id = "modbus";
  c.protocol = "modbus_tcp";
  c.params = quarn_core::json::Object{{"unit", std::move(id)}};
  return c;
}

// The channel id is stored exactly as given, spaces included, so a test can check how the reader
// treats " pb ".
TagDef io(std::string name, std::string channel) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.channel_id = std::move(channel);
  return t;
}

// The tag names and the channel unit of one read call.
struct Call {
  std::string unit;
  std::vector<std::string> names;
  friend bool operator==(const Call&, const Call&) = default;
  // Found by GoogleTest through argument-dependent lookup, so a failed comparison prints the unit
  // and the names instead of raw bytes.
  friend void PrintTo(const Call& c, std::ostream* os) {
    *os << c.unit << testing::PrintToString(c.names);
  }
};

// Picks the fields out of the argument text with patterns instead of parsing it. This relies on
// compact JSON with no space after the colon and no escaped quotes in the names. The first unit is
// taken, and all names are kept in the order they were sent; a missing unit stays empty.
Call call_of(const halvane_test::ToolCall& call) {
  static const std::regex name(R"re("name":"([^"]*)")re");
  static const std::regex unit(R"re("unit":"([^"]*)")re");
  Call out;
  std::smatch m;
  if (std::regex_search(call.arguments, m, unit)) out.unit = m[1];
  for (auto it = std::sregex_iterator(call.arguments.begin(), call.arguments.end(), name);
       it != std::sregex_iterator(); ++it)
    out.names.push_back((*it)[1]);
  return out;
}

// Builds an expected result. The time is the same for all of them and still matches after the
// scripted reads of 7 ms. The defaults describe an answer without values, latency or error.
TagReadResult result(std::string tag, std::string channel, PointQuality quality,
                     std::optional<PointValue> raw = std::nullopt,
                     std::optional<PointValue> value = std::nullopt, std::uint64_t latency = 0,
                     std::optional<std::string> error = std::nullopt) {
  return TagReadResult{.tag = std::move(tag),
                       .channel_id = std::move(channel),
                       .updated_at = "08:00:00",
                       .error = std::move(error),
                       .raw_value = std::move(raw),
                       .value = std::move(value),
                       .latency_ms = latency,
                       .quality = quality};
}

class ReadTagsNow : public testing::Test {
 protected:
  // The plugin, the recorder and the channels go into the live runtime, while tags and rules are
  // written as project files for the read to load. Both channels share one plugin and protocol, so
  // only the unit tells their calls apart.
  ReadTagsNow() {
    DriverSpec spec;
    spec.protocol = "modbus_tcp";
    spec.probe = "probe";
    spec.read = kReadTool;
    spec.protocol_meta.protocol = "modbus_tcp";
    rt().plugins->records().install({"modbus", "Modbus 驱动", std::nullopt,
                                     InstalledPlugin::Manifest{std::move(spec)},
                                     tools_.connection("modbus")});
    // Replaces the runtime's own recorder, so an alarm pass is counted here and not carried out.
    rt().recorder = alarms_;
    CollectConfig c;
    c.channels = {plugin_channel("pb"), plugin_channel("pa")};  // pb is the default
    *rt().config.write() = std::move(c);

    TagDef scaled = io("T1", "pa");
    // Separates the raw value from the final one: a raw 1.5 becomes 15.0.
    scaled.scale = 10.0;
    TagDef internal = halvane_test::tag_named("I");
    internal.kind = TagKind::internal;
    // The formula C reads this tag, so C is 4 + 1 = 5 without any channel being asked.
    internal.initial_value = PointValue(4.0);
    TagDef formula = halvane_test::tag_named("C");
    formula.kind = TagKind::calc;
    formula.expression = "I + 1";
    // Five tags in all, the number the alarm pass is later expected to receive. Stray names a
    // channel that is not configured, and T2's channel id has spaces around it.
    project_.tags({scaled, io("T2", " pb "), io("Stray", "nope"), internal, formula});
    project_.alarms({halvane_test::rule_on("r1", "T1")});
  }

  CollectRuntime& rt() { return *state_->runtime; }

  std::vector<TagReadResult> read(std::vector<std::string> names) {
    return halvane_test::run_awaitable(halvane::runtime::read_tags_now(rt(), std::move(names)));
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const auto& c : tools_.calls_of(kReadTool)) out.push_back(call_of(c));
    return out;
  }

  // Returns a copy of the sample, made while the store is locked, or nothing if no sample was
  // stored under that name.
  std::optional<quarn_collect::ulto::UltoSample> stored(const std::string& name) {
    const auto store = rt().realtime.lock();
    const auto it = store->latest().find(name);
    if (it == store->latest().end()) return std::nullopt;
    return it->second;
  }

  // The clock is declared before the state and the tools because both are given its address. It
  // must be built before them and destroyed after them.
  halvane_test::TempDir dir_;
  halvane_test::ManualClock clock_;
  std::shared_ptr<halvane::AppState> state_ =
      halvane_test::make_app_state(dir_, {.clock = &clock_});
  halvane_test::ProjectDir project_{dir_.data_dir()};
  ScriptedTools tools_{&clock_};
  std::shared_ptr<AlarmCounter> alarms_ = std::make_shared<AlarmCounter>();
};

// Names are trimmed, blank ones dropped and repeats merged into their first position, so "T1", "
// T1 ", "", "T2" gives T1, T2. The samples are left empty because only the returned names are
// compared.
TEST_F(ReadTagsNow, EachDistinctNameOnceInRequestOrder) {
  tools_.set(kReadTool, ToolOutcome::text(R"({"online":true,"samples":{}})"));
  struct Row {
    std::vector<std::string> asked;
    std::vector<std::string> answered;
  };
  for (const Row& row : {Row{{"T1", " T1 ", "", "T2"}, {"T1", "T2"}}, Row{{}, {}},
                         Row{{"T2", "\t", "T1", "T2 "}, {"T2", "T1"}}}) {
    SCOPED_TRACE(testing::PrintToString(row.asked));
    std::vector<std::string> tags;
    for (const auto& r : read(row.asked)) tags.push_back(r.tag);
    EXPECT_EQ(tags, row.answered);
  }
}

TEST_F(ReadTagsNow, EachNameFromItsChannelOrTheLiveValues) {
  // Both groups answer from one script; each read takes 7 ms.
  tools_.set(kReadTool,
             ToolOutcome::text(
                 R"({"online":true,"samples":{"T1":{"quality":"good","value":1.5},)"
                 R"("T2":{"quality":"bad","value":3},"Stray":{"quality":"good","value":2}}})")
                 .advancing(7ms));

  // The answer keeps the request order although the names are split by source: C is calculated, T1
  // goes to pa and the other three to pb. C has latency 0 since no channel was read for it, and
  // its raw and final values are both 5.
  const auto answer = read({"C", "T1", "Stray", "Unknown", "T2"});
  const std::vector<TagReadResult> expected = {
      result("C", "", PointQuality::good, PointValue(5.0), PointValue(5.0)),
      result("T1", "pa", PointQuality::good, PointValue(1.5), PointValue(15.0), 7),
      // A channel id naming no channel, and a name the table lacks: the default channel.
      result("Stray", "pb", PointQuality::good, PointValue(2.0), PointValue(2.0), 7),
      result("Unknown", "pb", PointQuality::not_exist, std::nullopt, std::nullopt, 7),
      result("T2", "pb", PointQuality::bad, std::nullopt, std::nullopt, 7),
  };
  EXPECT_EQ(answer, expected);
  // One call per channel, in the order the channels first come up in the request, with each call's
  // names in request order. C appears in neither.
  EXPECT_EQ(calls(), (std::vector<Call>{{"pa", {"T1"}}, {"pb", {"Stray", "Unknown", "T2"}}}));

  // Good samples are stored as the channel gave them; the bad one is not.
  ASSERT_TRUE(stored("T1"));
  // The stored value is the unscaled 1.5, not the 15.0 in the answer. Scaling before storing would
  // apply the factor twice for a reader that scales stored values itself.
  EXPECT_EQ(stored("T1")->value, PointValue(1.5));
  // The source recorded with a sample is the channel's protocol, not its id.
  EXPECT_EQ(rt().realtime.lock()->sources().at("T1"), "modbus_tcp");
  ASSERT_TRUE(stored("Stray"));
  EXPECT_FALSE(stored("T2"));
  EXPECT_FALSE(stored("C"));
  EXPECT_EQ(alarms_->calls, 1) << "one pass for the whole request";
  // The pass gets the whole tag table, not just the names that were read.
  EXPECT_EQ(alarms_->last_tags, 5u);
  EXPECT_EQ(alarms_->last_rules, 1u);
  EXPECT_FALSE(alarms_->with_screens);

  // Nothing good read: no alarm pass.
  (void)read({"T2", "Unknown", "C"});
  // C does come back good, but it is calculated and not read from a channel, so it does not
  // trigger a pass. The count stays at 1 from the first request.
  EXPECT_EQ(alarms_->calls, 1);
}

TEST_F(ReadTagsNow, AFailingChannelIsReportedAndABackOffIsIgnored) {
  // The failure becomes a result with the disconnect quality and an error text that also announces
  // a retry in 2 seconds.
  tools_.set(kReadTool, ToolOutcome::failure("插件进程退出（1）"));
  EXPECT_EQ(read({"T1"}),
            std::vector{result("T1", "pa", PointQuality::device_disconnect, std::nullopt,
                               std::nullopt, 0, "通讯断开或超时：插件进程退出（1）（2 秒后重试）")});
  EXPECT_EQ(alarms_->calls, 0);

  // Still inside the channel's back-off.
  tools_.set(kReadTool,
             ToolOutcome::text(R"({"online":true,"samples":{"T1":{"quality":"good","value":2}}})"));
  // Only 0.5 of the announced 2 seconds have gone by, so the next read succeeds only if an
  // on-demand read does not wait for the retry time.
  clock_.advance(500ms);
  const auto answer = read({"T1"});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].quality, PointQuality::good);
  EXPECT_EQ(answer[0].value, PointValue(20.0));
  // Two recorded calls show that the second request really reached the plugin and was not answered
  // from the earlier failure.
  EXPECT_EQ(calls().size(), 2u);
  const auto records = rt().channel_status.lock();
  // On-demand reads count in the channel's statistics: two polls in total, with the failure streak
  // set back to 0 by the success.
  EXPECT_EQ(records->at("pa").total_polls, 2u);
  EXPECT_EQ(records->at("pa").consecutive_failures, 0u);
}

// Without a table there are no channel ids or kinds to go by. T1 therefore goes to pb instead of
// pa, and C is requested like any other name instead of being calculated.
TEST_F(ReadTagsNow, AnUnreadableTagTableReadsEverythingFromTheDefaultChannel) {
  project_.raw("project/tags.json", "{ broken");
  tools_.set(kReadTool, ToolOutcome::text(R"({"online":true,"samples":{}})"));
  const auto answer = read({"T1", "C"});
  EXPECT_EQ(answer, (std::vector{result("T1", "pb", PointQuality::not_exist),
                                 result("C", "pb", PointQuality::not_exist)}));
  EXPECT_EQ(calls(), (std::vector<Call>{{"pb", {"T1", "C"}}}));
}

// Covers both shapes: a good result has both values and no error, a failed one has an error and no
// values. The whole number 15 is written as 15.0, so it still reads as a floating-point value.
TEST(TagReadResultJson, KeysInOrderAndAbsentOptionsLeftOut) {
  EXPECT_EQ(quarn_core::record::to_compact(
                result("T1", "pa", PointQuality::good, PointValue(1.5), PointValue(15.0), 7)),
            R"({"tag":"T1","channel_id":"pa","raw_value":1.5,"value":15.0,"quality":"good",)"
            R"("updated_at":"08:00:00","latency_ms":7})");
  EXPECT_EQ(quarn_core::record::to_compact(result("T1", "pa", PointQuality::device_disconnect,
                                                  std::nullopt, std::nullopt, 3, "断开")),
            R"({"tag":"T1","channel_id":"pa","quality":"device_disconnect",)"
            R"("updated_at":"08:00:00","latency_ms":3,"error":"断开"})");
}

}  // namespace
