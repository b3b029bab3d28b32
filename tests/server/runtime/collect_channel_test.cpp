// One read of one channel through the runtime: the simulator, a gateway
// channel against a fake gateway on loopback, and what each outcome leaves in
// the channel's live record, its back-off and the log.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/collect_channel.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane::runtime::ChannelRuntime;
using halvane::runtime::collect_channel;
using halvane::runtime::CollectRuntime;
using halvane::runtime::TagIndex;
using halvane_test::FakeUltoGateway;
using halvane_test::LogCapture;
using halvane_test::ScriptedReply;
using quarn_collect::driver::DriverError;
using quarn_collect::driver::DriverResult;
using quarn_collect::ulto::UltoSamples;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using namespace std::chrono_literals;

// The first request of a gateway read; its answer carries the values by tag name.
constexpr const char* kRead = "/v1/cms/io/read";
// The follow-up request, sent for a tag that the first answer lists without data.
constexpr const char* kReadExt2 = "/v1/cms/io/readext2";
// The display text of a failed first request without its retry note, which is the form the channel
// record stores.
const std::string kHttp500 = "通讯断开或超时：ULTO 返回 HTTP 500（/v1/cms/io/read）";

// Turns a result into one line, such as "A good 1.5 08:00:00", with "; " between samples, so that
// a test can compare names, quality, value and time at once.
std::string text_of(const DriverResult<UltoSamples>& r) {
  if (!r) return "error " + r.error().text();
  std::string out;
  for (const auto& [name, s] : r.value()) {
    // The dash stands for a sample without a value, and also for one that is neither a number nor
    // text.
    std::string value = "-";
    if (s.value && s.value->if_number()) value = fmt::format("{}", *s.value->if_number());
    if (s.value && s.value->if_text()) value = *s.value->if_text();
    out += fmt::format("{}{} {} {} {}", out.empty() ? "" : "; ", name,
                       quarn_core::record::word_of(s.quality), value, s.time);
  }
  return out;
}

class CollectChannel : public testing::Test {
 protected:
  CollectChannel() {
    // The default answer applies whenever no reply is queued, so tests that do not care about the
    // gateway get A = 1.5.
    gw_.set_default(kRead, ScriptedReply::json(R"({"tagDatas":{"A":{"data":1.5}}})"));
  }

  CollectRuntime& rt() { return *state_->runtime; }

  DriverResult<UltoSamples> read(const ChannelConfig& c, std::vector<std::string> names = {"A"},
                                 bool force = false) {
    // The coroutine is run to its end here, so the record and the log are up to date when the call
    // returns. With force the read ignores a running back-off.
    return halvane_test::run_awaitable(collect_channel(rt(), c, names, tags_, force));
  }

  // A copy of the channel's record, none when it has none.
  std::optional<ChannelRuntime> record(const std::string& id) {
    // The copy is made under the lock and the lock ends with this function, so a test can look at
    // the record and start the next read without blocking it.
    const auto records = rt().channel_status.lock();
    const auto it = records->find(id);
    if (it == records->end()) return std::nullopt;
    return it->second;
  }

  // Identifies a gateway client: copies of one client share its countdown.
  const void* client_of(const std::string& id) {
    const auto rec = record(id);
    // A null result covers both a missing record and a record that has no gateway client.
    if (!rec || !rec->ulto_driver) return nullptr;
    return &rec->ulto_driver->readext2_countdown();
  }

  // The address is that of the fake gateway, and the time-out stays at its default, which the
  // client is later expected to carry as 2500 ms.
  ChannelConfig gateway() const {
    ChannelConfig c;
    c.id = "gw";
    c.name = "网关";
    c.kind = ChannelKind::ulto;
    c.protocol = "ulto";
    c.params = quarn_core::json::Object{{"base_url", gw_.base_url()}};
    return c;
  }

  halvane_test::TempDir dir_;
  halvane_test::ManualClock clock_;  // local 08:00:00
  // Built from dir_ and clock_, so it must stay declared after both; being destroyed in reverse
  // order, it also goes before them.
  std::shared_ptr<halvane::AppState> state_ =
      halvane_test::make_app_state(dir_, {.clock = &clock_});
  FakeUltoGateway gw_;
  std::vector<quarn_core::tag_table::TagDef> table_;
  TagIndex tags_;  // over table_
};

TEST_F(CollectChannel, TheSimulatorAnswersEveryNameWithItsInitialValueOrZero) {
  quarn_core::tag_table::TagDef a;
  a.name = "A";
  a.initial_value = PointValue(3.5);
  quarn_core::tag_table::TagDef s;
  s.name = "S";
  s.initial_value = PointValue("开");
  quarn_core::tag_table::TagDef none;
  none.name = "N";
  table_ = {a, s, none};
  // The index is made over table_, so the table must be filled first and left alone while the
  // index is in use.
  tags_ = halvane::runtime::index_tags(table_);
  ChannelConfig sim;
  sim.id = "sim";
  sim.name = "仿真";
  sim.kind = ChannelKind::sim;

  // The samples come out by name, not in the order asked: the repeated A appears once, N has no
  // initial value and gives 0, and X gives 0 although no tag has that name.
  EXPECT_EQ(text_of(read(sim, {"A", "S", "N", "X", "A"})),
            "A good 3.5 08:00:00; N good 0 08:00:00; S good 开 08:00:00; X good 0 08:00:00");
  const auto rec = record("sim");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->online);
  // Five names in one call are one poll of the channel.
  EXPECT_EQ(rec->total_polls, 1u);
  EXPECT_EQ(rec->last_ok_at, "08:00:00");
}

TEST_F(CollectChannel, AGatewayReadReusesItsClientAndRecordsTheSuccess) {
  EXPECT_EQ(text_of(read(gateway())), "A good 1.5 08:00:00");
  // Kept to compare after the second read: the client stays in the channel record between reads
  // instead of being built each time.
  const void* first = client_of("gw");
  ASSERT_NE(first, nullptr);
  // The step of one second proves that the second result is a new read, since its sample carries
  // the new time.
  clock_.advance(1s);
  EXPECT_EQ(text_of(read(gateway())), "A good 1.5 08:00:01");
  EXPECT_EQ(client_of("gw"), first);
  EXPECT_EQ(gw_.request_count(), 2u);

  const auto rec = record("gw");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->online);
  EXPECT_EQ(rec->total_polls, 2u);
  EXPECT_EQ(rec->last_ok_at, "08:00:01");
  EXPECT_EQ(rec->ulto_driver->timeout(), 2500ms);
}

TEST_F(CollectChannel, AFailedFollowUpReadIsLoggedByTheGatewayClientItself) {
  LogCapture ulto(halvane::logging::logger("quarn_collect::ulto"));
  // A is listed without data, which makes the client ask again on the second path; that request
  // fails. The read as a whole still succeeds and reports A as not_inited.
  gw_.set_default(kRead, ScriptedReply::json(R"({"tagDatas":{"A":{}}})"));
  gw_.set_default(kReadExt2, ScriptedReply::json("{}", 500));
  EXPECT_EQ(text_of(read(gateway())), "A not_inited - 08:00:00");
  EXPECT_EQ(ulto.messages(spdlog::level::warn),
            std::vector<std::string>{
                "ULTO 单点直读失败：通讯断开或超时：ULTO 返回 HTTP 500（/v1/cms/io/readext2）"});
}

// The back-off steps and their notes are the same for every kind; here only
// that a gateway failure starts one and what an unforced read then shows.
TEST_F(CollectChannel, AFailedGatewayReadBacksOffWithoutAskingTheGatewayAgain) {
  gw_.set_default(kRead, ScriptedReply::json("{}", 500));
  EXPECT_EQ(text_of(read(gateway())), fmt::format("error {}（2 秒后重试）", kHttp500));
  EXPECT_EQ(record("gw")->last_err, kHttp500);

  // 1.2 seconds of the 2 second wait remain, and rounding up shows 2 again.
  clock_.advance(800ms);
  // The stored text is already a display text; wrapped again, it shows its
  // kind twice.
  EXPECT_EQ(text_of(read(gateway())),
            fmt::format("error 通讯断开或超时：{}（2 秒后重试）", kHttp500));
  EXPECT_EQ(gw_.request_count(), 1u);
  // An answer given during the back-off is not a poll, so neither the totals nor the length of the
  // wait change.
  EXPECT_EQ(record("gw")->total_polls, 1u);

  // The forced read fails as well and is the second failure in a row, so the wait doubles from 2
  // to 4 seconds.
  EXPECT_EQ(text_of(read(gateway(), {"A"}, true)), fmt::format("error {}（4 秒后重试）", kHttp500));
  EXPECT_EQ(gw_.request_count(), 2u) << "a forced read goes to the gateway";
}

TEST_F(CollectChannel, AChangedChannelEndsTheBackOffAndGetsANewClient) {
  struct Row {
    const char* field;
    std::function<void(ChannelConfig&)> change;
    bool asks_again;
    bool new_client;
  };
  // The first four fields are part of the channel's fingerprint; a change there drops the old
  // record with its wait and its client. The last three are not, so the channel stays in its
  // back-off.
  const std::vector<Row> rows = {
      {"timeout_ms", [](ChannelConfig& c) { c.timeout_ms = 3000; }, true, true},
      {"params", [](ChannelConfig& c) { c.params.as_object()["note"] = "x"; }, true, true},
      {"protocol", [](ChannelConfig& c) { c.protocol = "ulto-v2"; }, true, true},
      {"plugin_id", [](ChannelConfig& c) { c.plugin_id = "p"; }, true, true},
      {"name", [](ChannelConfig& c) { c.name = "改名"; }, false, false},
      {"default_poll_ms", [](ChannelConfig& c) { c.default_poll_ms = 100; }, false, false},
      {"collect_mode_override",
       [](ChannelConfig& c) {
         c.collect_mode_override = quarn_core::tag_table::CollectPolicy::reactive;
       },
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // Each row needs a channel without history; otherwise the failure of the row before would
    // still hold it back.
    rt().channel_status.lock()->clear();
    gw_.set_default(kRead, ScriptedReply::json("{}", 500));
    // Starts the back-off and leaves a client in the record, the two things whose fate the row
    // checks.
    ASSERT_FALSE(read(gateway()).has_value());
    const void* before = client_of("gw");
    const std::size_t asked = gw_.request_count();

    ChannelConfig changed = gateway();
    row.change(changed);
    // The gateway now answers well, so a success means that it was asked, and an error can only
    // come from the back-off that is still running.
    gw_.set_default(kRead, ScriptedReply::json(R"({"tagDatas":{"A":{"data":1.5}}})"));
    const auto result = read(changed);
    EXPECT_EQ(result.has_value(), row.asks_again) << text_of(result);
    EXPECT_EQ(gw_.request_count() > asked, row.asks_again);
    EXPECT_EQ(client_of("gw") != before, row.new_client);
  }

  // Turned into a simulator, the channel answers at once.
  rt().channel_status.lock()->clear();
  gw_.set_default(kRead, ScriptedReply::json("{}", 500));
  ASSERT_FALSE(read(gateway()).has_value());
  ChannelConfig sim = gateway();
  // The id is unchanged, so the record of the failed gateway is still there; the new kind alone
  // must end its wait.
  sim.kind = ChannelKind::sim;
  EXPECT_EQ(text_of(read(sim)), "A good 0 08:00:00");
}

// Which outcomes count as a read of the channel and which carry the note.
TEST_F(CollectChannel, OutcomesThatAreRecordedAndOutcomesThatAreNot) {
  struct Row {
    const char* what;
    std::function<void(ChannelConfig&)> setup;
    std::string error;  // "*" at the end: a prefix
    bool recorded;
  };
  // A disabled channel and a client that cannot be built are refused before any read takes place
  // and do not count. A missing address does count as a failed poll, but gets no retry note
  // because waiting does not cure a wrong configuration.
  const std::vector<Row> rows = {
      {"disabled", [](ChannelConfig& c) { c.enabled = false; },
       "通讯断开或超时：通道「网关」已停用", false},
      {"gateway without address", [](ChannelConfig& c) { c.params = quarn_core::json::Object{}; },
       "驱动配置无效：通道「网关」尚未填写 ULTO 地址", true},
      {"client cannot be built",
       [](ChannelConfig& c) { c.params.as_object()["base_url"] = "ftp://127.0.0.1"; },
       "驱动配置无效：ULTO 地址*", false},
      {"gateway read fails",
       [](ChannelConfig& c) {
         // Nothing listens on this port, so the connection itself fails. The system's wording
         // varies, which is why the row compares only the start and the end of the text.
         c.params.as_object()["base_url"] =
             "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
       },
       "通讯断开或超时：*（2 秒后重试）", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rt().channel_status.lock()->clear();
    ChannelConfig c = gateway();
    row.setup(c);
    const auto result = read(c);
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().text();
    // Without a star the text must match in full; with one, the part before it and the part after
    // it are checked separately.
    const auto star = row.error.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(text, row.error);
    } else {
      EXPECT_TRUE(text.starts_with(row.error.substr(0, star))) << text;
      EXPECT_TRUE(text.ends_with(row.error.substr(star + 1))) << text;
    }
    const auto rec = record("gw");
    // Holds for a missing record too: no record and a record without polls both count as not
    // recorded.
    EXPECT_EQ(rec && rec->total_polls == 1, row.recorded);
    if (row.recorded) {
      // The record keeps the text without the note. When there is no note, rfind gives npos and
      // the whole text is compared.
      EXPECT_EQ(rec->last_err, text.substr(0, text.rfind("（2 秒后重试）")));
    }
  }
}

TEST_F(CollectChannel, OnlyTheFirstFailureAndTheFirstRecoveryAreLogged) {
  LogCapture log(halvane::logging::logger("halvane::runtime"));
  // Queued replies are used before the default, so the five reads give three failures and then two
  // successes.
  for (int i = 0; i < 3; ++i) gw_.enqueue(kRead, ScriptedReply::json("{}", 500));
  // The reads are forced, because the back-off after the first failure would keep the others from
  // reaching the gateway.
  for (int i = 0; i < 5; ++i) (void)read(gateway(), {"A"}, true);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"通道「网关」采集失败：" + kHttp500});
  // The fourth read brings the channel back and is logged; the fifth finds it online and adds
  // nothing.
  EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"通道「网关」已恢复连接"});
  const auto rec = record("gw");
  EXPECT_EQ(rec->total_polls, 5u);
  EXPECT_EQ(rec->total_errors, 3u);
}

}  // namespace
