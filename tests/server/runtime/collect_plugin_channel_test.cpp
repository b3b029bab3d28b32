// Driver-plugin channels read through a real plugin host whose plugin answers
// from a script: the back-off in force between calls, the request the read
// tool receives, which outcomes are recorded, and the read durations.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_channel.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane::runtime::ChannelRuntime;
using halvane::runtime::CollectRuntime;
using halvane::runtime::TagIndex;
using halvane_test::ScriptedTools;
using halvane_test::ToolOutcome;
using quarn_collect::driver::DriverResult;
using quarn_collect::ulto::UltoSamples;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_plugins::host::DriverSpec;
using quarn_plugins::host::InstalledPlugin;
using namespace std::chrono_literals;

constexpr const char* kTool = "read_points";
// A reply with one good sample. plugin_text_of prints it as "P1 good 3", the text the tests
// compare with.
const std::string kGoodReply = R"({"online":true,"samples":{"P1":{"quality":"good","value":3}}})";

// Flattens a result into one string so that a single comparison covers names, qualities, values
// and order. A failure gives "error " and its text. Samples are joined with "; ", and a value that
// is missing or not a number prints as "-", for example "P1 good 3; X not_exist -".
std::string plugin_text_of(const DriverResult<UltoSamples>& r) {
  if (!r) return "error " + r.error().text();
  std::string out;
  for (const auto& [name, s] : r.value()) {
    std::string value = "-";
    if (s.value && s.value->if_number()) value = fmt::format("{}", *s.value->if_number());
    out += fmt::format("{}{} {} {}", out.empty() ? "" : "; ", name,
                       quarn_core::record::word_of(s.quality), value);
  }
  return out;
}

// Joins a real plugin host to scripted tools. The clock is declared before the state and the tools
// because both take its address, so a test moves back-offs and read durations by advancing that
// one clock.
class PluginChannel : public testing::Test {
 protected:
  PluginChannel() {
    DriverSpec spec;
    spec.protocol = "modbus_tcp";
    spec.probe = "probe";
    spec.read = kTool;
    spec.protocol_meta.protocol = "modbus_tcp";
    // The id "modbus" and the protocol "modbus_tcp" are the ones plc() names; with another id the
    // channel would find no driver. The connection leads to tools_, which records the calls and
    // plays the script.
    rt().plugins->records().install({"modbus", "Modbus 驱动", std::nullopt,
                                     InstalledPlugin::Manifest{std::move(spec)},
                                     tools_.connection("modbus")});
    tools_.set(kTool, ToolOutcome::text(kGoodReply));

    quarn_core::tag_table::TagDef p1;
    p1.name = "P1";
    // The blanks and the tab are there on purpose: the request test expects "40001", so it also
    // checks that the address is trimmed before it is sent.
    p1.address = "  40001 \t";
    p1.data_type = quarn_core::tag_table::DataType::int_;
    table_ = {p1};
    // The index is built over table_, so the table has to be filled first and left unchanged while
    // the index is in use.
    tags_ = halvane::runtime::index_tags(table_);
  }

  CollectRuntime& rt() { return *state_->runtime; }

  // A fresh copy on each call, so a test can change the timeout or the plugin id without touching
  // another read. The back-off lives in the runtime's record under the id "plc", not in this
  // config.
  static ChannelConfig plc() {
    ChannelConfig c;
    c.id = "plc";
    c.name = "一号线 PLC";
    c.kind = ChannelKind::plugin_driver;
    c.plugin_id = "modbus";
    c.protocol = "modbus_tcp";
    c.params = quarn_core::json::Object{{"host", "127.0.0.1"}, {"port", 502}};
    return c;
  }

  // Runs the coroutine to its end and returns its result. Without force a back-off in progress
  // holds the read off; with force the read goes to the plugin all the same.
  DriverResult<UltoSamples> read(const ChannelConfig& c, std::vector<std::string> names = {"P1"},
                                 bool force = false) {
    return halvane_test::run_awaitable(
        halvane::runtime::collect_channel(rt(), c, names, tags_, force));
  }

  // Copies the record while the lock is held, so the caller can examine it after the lock is gone.
  // No value means that no read of this channel has been recorded.
  std::optional<ChannelRuntime> record(const std::string& id = "plc") {
    const auto records = rt().channel_status.lock();
    const auto it = records->find(id);
    if (it == records->end()) return std::nullopt;
    return it->second;
  }

  halvane_test::TempDir dir_;
  halvane_test::ManualClock clock_;
  std::shared_ptr<halvane::AppState> state_ =
      halvane_test::make_app_state(dir_, {.clock = &clock_});
  ScriptedTools tools_{&clock_};
  std::vector<quarn_core::tag_table::TagDef> table_;
  TagIndex tags_;  // over table_
};

TEST_F(PluginChannel, FailuresBackOffAndOnlyForcedOrLateReadsReachThePlugin) {
  tools_.set(kTool, ToolOutcome::failure("插件进程退出（1）"));
  const std::string failed = "通讯断开或超时：插件进程退出（1）";
  // The wait doubles from 2 s and is capped: a fifth doubling would give 32 s and is cut to 30.
  // The clock stands still between these reads, so they have to be forced; a plain second read
  // would be held off by the first back-off.
  for (const std::uint64_t seconds : {2, 4, 8, 16, 30, 30}) {
    EXPECT_EQ(plugin_text_of(read(plc(), {"P1"}, true)),
              fmt::format("error {}（{} 秒后重试）", failed, seconds));
  }
  ASSERT_EQ(tools_.calls().size(), 6u);

  // The last back-off has 30 s: reads at 2.0 s, 1.2 s and 0.001 s before its end.
  struct Row {
    std::chrono::milliseconds advance;
    std::uint64_t shown;
  };
  // The advances add up: 30 s less 28 s leaves 2.0 s, less 800 ms leaves 1.2 s, less 1199 ms
  // leaves 1 ms. The seconds shown are rounded up, hence 2, 2 and 1, and a wait still running
  // never reads as 0.
  for (const Row& row : {Row{28s, 2}, Row{800ms, 2}, Row{1199ms, 1}}) {
    clock_.advance(row.advance);
    EXPECT_EQ(plugin_text_of(read(plc())),
              fmt::format("error 通讯断开或超时：{}（{} 秒后重试）", failed, row.shown));
    EXPECT_EQ(tools_.calls().size(), 6u);
    // A read held off is not a poll: the count stays at the six that reached the plugin.
    EXPECT_EQ(record()->total_polls, 6u);
  }
  (void)read(plc(), {"P1"}, true);
  EXPECT_EQ(tools_.calls().size(), 7u) << "a forced read reaches the plugin";

  tools_.set(kTool, ToolOutcome::text(kGoodReply));
  // The forced read failed as well and started a new 30 s back-off from its own time. After 29999
  // ms there is 1 ms left, shown as 1 s. Had the old back-off stayed in force, this read would
  // already have gone through.
  clock_.advance(29999ms);
  EXPECT_EQ(plugin_text_of(read(plc())), "error 通讯断开或超时：" + failed + "（1 秒后重试）");
  // Reaching the retry time exactly is enough; the read does not have to be later than it.
  clock_.advance(1ms);
  EXPECT_EQ(plugin_text_of(read(plc())), "P1 good 3");
  EXPECT_EQ(tools_.calls().size(), 8u) << "the first read after the back-off reaches the plugin";
}

TEST_F(PluginChannel, TheReadToolGetsTheParamsAndOneItemPerName) {
  struct Row {
    std::uint64_t timeout_ms;
    std::chrono::milliseconds sent;
  };
  // The channel's timeout is held between 500 ms and 30000 ms before it goes to the tool: 100 is
  // raised to 500, 2500 passes unchanged and 60000 is cut to 30000.
  for (const Row& row : {Row{100, 500ms}, Row{2500, 2500ms}, Row{60000, 30000ms}}) {
    SCOPED_TRACE(row.timeout_ms);
    ChannelConfig c = plc();
    c.timeout_ms = row.timeout_ms;
    // The recorded calls pile up over the rows, so each row checks for one more than before
    // instead of a fixed count.
    const std::size_t before = tools_.calls().size();
    // P1 is asked for twice but appears once in the result. X is neither in the tag table nor in
    // the reply and comes back as not_exist without a value, not as a failure of the whole read.
    EXPECT_EQ(plugin_text_of(read(c, {"P1", "X", "P1"})), "P1 good 3; X not_exist -");
    const auto calls = tools_.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().plugin_id, "modbus");
    EXPECT_EQ(calls.back().tool, kTool);
    EXPECT_EQ(calls.back().timeout, row.sent);
    // The request keeps the asked names as they are, in order and with the duplicate. A name
    // missing from the tag table is still sent, with an empty address and the type "float".
    EXPECT_EQ(calls.back().arguments, R"({"params":{"host":"127.0.0.1","port":502},"tags":[)"
                                      R"({"address":"40001","data_type":"int","name":"P1"},)"
                                      R"({"address":"","data_type":"float","name":"X"},)"
                                      R"({"address":"40001","data_type":"int","name":"P1"}]})");
  }
}

// Which outcomes count as a read of the channel, and which carry the note.
TEST_F(PluginChannel, OutcomesThatAreRecordedAndOutcomesThatAreNot) {
  struct Row {
    const char* what;
    // Runs just before the row's read and may change the channel copy, the script of the tool or
    // the runtime's plugin host.
    std::function<void(ChannelConfig&)> setup;
    std::string result;
    bool recorded;
  };
  // Builds a setup that leaves the channel alone and scripts the tool's answer. The outcome is
  // captured by value because the setup runs long after this call has returned.
  const auto reply = [this](ToolOutcome outcome) {
    return [this, outcome](ChannelConfig&) { tools_.set(kTool, outcome); };
  };
  // Three groups. Without a host or a plugin_id no record is made. A plugin that is not available
  // is recorded, but its text has no retry note. A failed call or an unusable reply is recorded
  // and carries the 2 s wait of a first failure.
  const std::vector<Row> rows = {
      {"no plugin host", [this](ChannelConfig&) { rt().plugins = nullptr; },
       "error 驱动配置无效：当前运行实例未挂载插件托管器", false},
      {"no plugin_id", [](ChannelConfig& c) { c.plugin_id.reset(); },
       "error 驱动配置无效：通道「一号线 PLC」缺少 plugin_id", false},
      {"driver plugin unavailable", [](ChannelConfig& c) { c.plugin_id = "absent"; },
       "error 驱动配置无效：驱动插件「absent」未安装或已停用", true},
      {"call fails", reply(ToolOutcome::failure("调用 read_points 超时（2500 毫秒）")),
       "error 通讯断开或超时：调用 read_points 超时（2500 毫秒）（2 秒后重试）", true},
      {"isError", reply(ToolOutcome::text("设备忙", true)),
       "error 通讯断开或超时：设备忙（2 秒后重试）", true},
      {"no samples", reply(ToolOutcome::text(R"({"online":true})")),
       "error 协议解析失败：驱动插件返回缺少 samples 字典（2 秒后重试）", true},
      {"offline without texts", reply(ToolOutcome::text(R"({"online":false,"samples":{}})")),
       "error 通讯断开或超时：现场设备断开连接（2 秒后重试）", true},
      {"good", reply(ToolOutcome::text(kGoodReply)), "P1 good 3", true},
  };
  // Kept aside because the first row sets the runtime's host to null; the loop puts it back before
  // each row's setup.
  const auto host = rt().plugins;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this the rows would affect each other: the back-off left by one failing row would
    // hold off the next row's unforced read, and total_polls would go past 1.
    rt().channel_status.lock()->clear();
    rt().plugins = host;
    ChannelConfig c = plc();
    row.setup(c);
    EXPECT_EQ(plugin_text_of(read(c)), row.result);
    const auto rec = record();
    EXPECT_EQ(rec && rec->total_polls == 1, row.recorded);
  }
  rt().plugins = host;
}

TEST_F(PluginChannel, AnEmptyNameListCallsNothingAndCountsAsASuccess) {
  // The script would fail if it were called, so a call would show up as an error text as well as
  // in the list of calls.
  tools_.set(kTool, ToolOutcome::failure("不应调用"));
  EXPECT_EQ(plugin_text_of(read(plc(), {})), "");
  EXPECT_TRUE(tools_.calls().empty());
  ASSERT_TRUE(record());
  EXPECT_TRUE(record()->online);
  EXPECT_EQ(record()->total_polls, 1u);
}

TEST_F(PluginChannel, ReadDurationsComeFromTheRuntimeClock) {
  struct Row {
    const char* what;
    // One outcome for each read, in order. The advancing time moves the manual clock during the
    // call, which is how a read gets its duration.
    std::vector<ToolOutcome> outcomes;
    std::uint64_t last;
    std::uint64_t avg;
  };
  // The average moves a fifth of the way to the new duration: 100 then 200 gives 100 + (200 - 100)
  // / 5 = 120. After a failure it starts from 0, so 100 gives 20. The 700 ms of the failed call
  // enter neither number.
  const std::vector<Row> rows = {
      {"100 ms then 200 ms",
       {ToolOutcome::text(kGoodReply).advancing(100ms),
        ToolOutcome::text(kGoodReply).advancing(200ms)},
       200,
       120},
      // The failure counts in total_polls, so the success is averaged with 0.
      {"a failure, then 100 ms",
       {ToolOutcome::failure("断开").advancing(700ms),
        ToolOutcome::text(kGoodReply).advancing(100ms)},
       100,
       20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the previous row's average and poll count, since both feed into the next average.
    rt().channel_status.lock()->clear();
    for (const auto& outcome : row.outcomes) tools_.enqueue(kTool, outcome);
    // Forced, so that the back-off from the failure in the second row does not hold off the
    // success queued after it.
    for (std::size_t i = 0; i < row.outcomes.size(); ++i) (void)read(plc(), {"P1"}, true);
    EXPECT_EQ(record()->last_rtt_ms, row.last);
    EXPECT_EQ(record()->avg_rtt_ms, row.avg);
  }
}

}  // namespace
