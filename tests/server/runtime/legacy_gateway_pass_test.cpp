// The single-gateway pass of explicit collects against a fake gateway on
// loopback: which names one read asks for with the project files as they lie
// on disk, the link's back-off over a scripted run of failures and its log
// lines, a new address or an apply starting the link over, and what the
// implicit channel's record and the snapshots show for every outcome.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/record/read.hpp"
#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/apply_collect_config.hpp"
#include "server/runtime/collect_once.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane::runtime::CollectConfig;
using halvane::runtime::CollectRuntime;
using halvane_test::FakeUltoGateway;
using halvane_test::LogCapture;
using halvane_test::ProjectDir;
using halvane_test::RecordedRequest;
using halvane_test::ScreenBuilder;
using halvane_test::ScriptedReply;
using quarn_collect::realtime::ScreenLive;
using quarn_core::channel::DatasourceMode;
using quarn_core::screen::PointQuality;
using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using namespace std::chrono_literals;

constexpr std::string_view kReadPath = "/v1/cms/io/read";

// The names of one read request, in the order sent.
std::vector<std::string> names_of(const RecordedRequest& request) {
  // Picks each quoted string out of the body and leaves out the key "tagNames". This works without
  // a JSON parser as long as the body holds no other strings, and a tag with that very name would
  // be dropped. The pattern is static so that it is built once.
  static const std::regex quoted(R"re("([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(request.body.begin(), request.body.end(), quoted);
       it != std::sregex_iterator(); ++it)
    if ((*it)[1] != "tagNames") out.push_back((*it)[1]);
  return out;
}

// Answers every asked name with the value 1.
ScriptedReply all_good(const RecordedRequest& request) {
  std::string table;
  for (const auto& name : names_of(request))
    table += fmt::format(R"({}"{}":1)", table.empty() ? "" : ",", name);
  // Doubled braces are literal ones to fmt, so asking for T1 and T2 yields
  // {"tagDatas":{"T1":1,"T2":1}}.
  return ScriptedReply::json(fmt::format(R"({{"tagDatas":{{{}}}}})", table));
}

TagDef io(std::string name) { return halvane_test::tag_named(std::move(name)); }
// A tag worked out from a formula rather than read from the gateway. The formula is stored as
// given, so a test can also pass a broken one.
TagDef calc_tag(std::string name, std::string formula) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.kind = TagKind::calc;
  t.expression = std::move(formula);
  return t;
}

// Passes run against a loopback gateway that answers each asked name until a test sets another
// handler. The state takes its time from clock_, so back-offs end by advancing it and not by
// waiting.
class LegacyGatewayPass : public testing::Test {
 protected:
  LegacyGatewayPass() { gateway_.set_handler(std::string(kReadPath), all_good); }

  CollectRuntime& rt() { return *state_->runtime; }

  void configure(std::string ulto_url) {
    // A config without channels, which makes the pass use the implicit channel default_ulto. It is
    // written straight into the runtime, not through apply_collect_config, so a link that already
    // exists stays as it is.
    CollectConfig c;
    c.mode = DatasourceMode::ulto;
    c.ulto_url = std::move(ulto_url);
    *rt().config.write() = std::move(c);
  }

  std::vector<ScreenLive> collect(const std::vector<Screen>& screens) {
    return halvane_test::run_awaitable(halvane::runtime::collect_once(rt(), screens, false));
  }

  // The read requests this gateway received so far.
  static std::vector<RecordedRequest> reads(const FakeUltoGateway& gateway) {
    // Leaves out requests to other paths, so the counts in the tests are counts of reads alone.
    std::vector<RecordedRequest> out;
    for (auto& r : gateway.requests())
      if (r.target == kReadPath) out.push_back(std::move(r));
    return out;
  }

  // The link's back-off left, in whole seconds; -1 without one.
  long backoff_left() {
    // The cast cuts off part seconds, so 0.5 s left gives 0. That is different from -1, which
    // means that there is no link or that it has no retry time.
    const auto link = rt().gateway.lock();
    if (!link->has_value() || !(*link)->retry_at) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(*(*link)->retry_at - clock_.monotonic())
            .count());
  }

  halvane::runtime::ChannelRuntime implicit_record() {
    const auto records = rt().channel_status.lock();
    const auto it = records->find("default_ulto");
    // Without a record this is a default one, not an error.
    return it == records->end() ? halvane::runtime::ChannelRuntime{} : it->second;
  }

  halvane_test::TempDir dir_;
  halvane_test::ManualClock clock_;
  std::shared_ptr<halvane::AppState> state_ =
      halvane_test::make_app_state(dir_, {.clock = &clock_});
  ProjectDir project_{dir_.data_dir()};
  FakeUltoGateway gateway_;
  LogCapture log_{halvane::logging::logger("halvane::runtime")};
};

// The rules, groups and equipment come from the project files through the
// pass's own reloads.
TEST_F(LegacyGatewayPass, OneReadAsksForEveryNeededIoTag) {
  // The expected names are compared in order: one request has to hold them all, sorted and without
  // duplicates or extra names.
  struct Row {
    const char* what;
    std::function<void(const ProjectDir&)> files;
    std::vector<Screen> screens;
    std::vector<std::string> asked;
  };
  Screen with_status = ScreenBuilder("s").unit("u1", "泵", {"T1"}).build();
  // Set on the built screen, and not one of the unit's points, so a read of "Status" can come only
  // from the status tag.
  with_status.units[0].status_tag = "Status";
  // The second row shows that a calc tag is not asked for itself: C1 is "T3 * 2" and leads to T3,
  // while "T2 +" does not parse and leaves T2 out. In the third row the spaces around the names
  // are trimmed. Each row starts with the same seven tags, so an unwanted source would show as an
  // extra name.
  const std::vector<Row> rows = {
      {"enabled rule on a tag no screen shows; a disabled one is not read",
       [](const ProjectDir& p) {
         auto off = halvane_test::rule_on("r2", "T3");
         off.enabled = false;
         p.alarms({halvane_test::rule_on("r1", "T2"), off});
       },
       {ScreenBuilder("s").unit("u1", "泵", {"T1"}).build()},
       {"T1", "T2"}},
      {"a shown formula reads its io tag; a broken one adds nothing",
       [](const ProjectDir&) {},
       {ScreenBuilder("s").unit("u1", "泵", {"C1", "Bad"}).build()},
       {"T3"}},
      {"surrounding spaces on a point, a snapshot tag and a group",
       [](const ProjectDir& p) {
         auto r = halvane_test::rule_on("r1", "T1");
         r.snapshot_tags = {" T2 "};
         p.alarms({r});
         p.history({halvane_test::group_named("g1", {" T3 "})});
       },
       {ScreenBuilder("s").unit("u1", "泵", {" T1 "}).build()},
       {"T1", "T2", "T3"}},
      {"a unit's status tag and an enabled equipment's run tag",
       [](const ProjectDir& p) {
         quarn_core::oee::OeeProjectConfig oee;
         auto on = halvane_test::equipment_of("s", "u1");
         on.run_tag = "Run";
         auto off = halvane_test::equipment_of("s", "u2");
         off.enabled = false;
         off.run_tag = "T2";
         oee.equipments = {on, off};
         p.oee(oee);
       },
       {with_status},
       {"Run", "Status", "T1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    halvane_test::TempDir dir;
    // A new directory and state for each row, so rules, groups or equipment from one row do not
    // reach the next. This has to come before configure, which writes to the runtime of whatever
    // state_ holds.
    state_ = halvane_test::make_app_state(dir, {.clock = &clock_});
    configure(gateway_.base_url());
    const ProjectDir project(dir.data_dir());
    project.tags({io("T1"), io("T2"), io("T3"), io("Run"), io("Status"), calc_tag("C1", "T3 * 2"),
                  calc_tag("Bad", "T2 +")});
    // No history group unless the row writes one: a seeded group names every tag.
    project.history({});
    // Has to follow the empty history above, because a row may write a group of its own over it.
    row.files(project);
    // The gateway is shared by the rows, so the row's own request is the one after those already
    // received.
    const std::size_t before = reads(gateway_).size();
    (void)collect(row.screens);
    const auto sent = reads(gateway_);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(names_of(sent.back()), row.asked);
  }
}

TEST_F(LegacyGatewayPass, FailuresBackOffAndARecoveryIsLoggedOnce) {
  project_.tags({io("T1")});
  configure(gateway_.base_url());
  const std::vector<Screen> screens = {ScreenBuilder("s").unit("u1", "泵", {"T1"}).build()};
  // Takes the place of the handler that answers well; each read now fails with HTTP 500 until the
  // handler is changed again.
  gateway_.set_handler(std::string(kReadPath),
                       [](const RecordedRequest&) { return ScriptedReply::json("{}", 500); });
  const std::string failed = "通讯断开或超时：ULTO 返回 HTTP 500（/v1/cms/io/read）";

  // The clock moves first, then one pass runs and the totals are compared.
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    std::size_t reads;  // in all, after the step
    std::string detail;
    long backoff_left;
  };
  // The first failure sets 2 s. After 1.5 s there is 0.5 s left: the text rounds it up to 1,
  // backoff_left cuts it to 0, and the count of reads stays at 1. Another 0.5 s ends the wait, and
  // the next two failures set 4 s and 8 s.
  const std::vector<Step> steps = {
      {"first failure", 0ms, 1, failed + "（2 秒后重试）", 2},
      {"inside the back-off: nothing sent, the time left rounded up", 1500ms, 1,
       failed + "（1 秒后重试）", 0},
      {"the back-off over", 500ms, 2, failed + "（4 秒后重试）", 4},
      {"third failure", 4000ms, 3, failed + "（8 秒后重试）", 8},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.advance(step.advance);
    const auto live = collect(screens);
    EXPECT_EQ(reads(gateway_).size(), step.reads);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_FALSE(live[0].comm.online);
    EXPECT_EQ(live[0].comm.detail, step.detail);
    // The points are marked disconnected in the held-off pass too, so a screen does not turn good
    // again merely because nothing was sent.
    EXPECT_EQ(live[0].points.begin()->second.quality, PointQuality::device_disconnect);
    EXPECT_EQ(backoff_left(), step.backoff_left);
  }
  const std::string address = gateway_.base_url();
  // One warning for the four passes, because the error stays the same. The logged text has no
  // retry note; with the note the text would change from pass to pass.
  EXPECT_EQ(log_.messages(spdlog::level::warn),
            std::vector<std::string>{fmt::format("ULTO 读取失败（{}）：{}", address, failed)});
  // Every pass counted on the implicit channel, the one inside the back-off too.
  EXPECT_EQ(implicit_record().consecutive_failures, 4u);

  gateway_.set_handler(std::string(kReadPath), all_good);
  // The first 8 s end exactly the back-off of the third failure. The second pass also succeeds,
  // which shows that the recovery is logged when the link comes back and not on each good read.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(8000ms);
    const auto live = collect(screens);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[0].comm.online);
    EXPECT_EQ(live[0].points.begin()->second.value, quarn_core::screen::PointValue(1.0));
  }
  // Three failed reads and two good ones; the pass inside the back-off sent nothing.
  EXPECT_EQ(reads(gateway_).size(), 5u);
  EXPECT_EQ(backoff_left(), -1);
  EXPECT_EQ(log_.messages(spdlog::level::info),
            std::vector<std::string>{fmt::format("ULTO 已恢复连接：{}", address)});
  EXPECT_TRUE(implicit_record().online);
  // The four failing passes, the held-off one included, and the two good ones.
  EXPECT_EQ(implicit_record().total_polls, 6u);
}

TEST_F(LegacyGatewayPass, ANewAddressStartsAFreshLink) {
  project_.tags({io("T1")});
  const std::vector<Screen> screens = {ScreenBuilder("s").unit("u1", "泵", {"T1"}).build()};
  gateway_.set_handler(std::string(kReadPath),
                       [](const RecordedRequest&) { return ScriptedReply::json("{}", 500); });
  // This pass fails and leaves a back-off of 2 s. The clock is not moved again in this test, so
  // the next read can go out only if the link is a new one.
  configure(gateway_.base_url());
  (void)collect(screens);
  ASSERT_EQ(backoff_left(), 2);

  FakeUltoGateway other;
  other.set_handler(std::string(kReadPath), all_good);
  // The spaces test the trimming: the link further down has to hold the bare address.
  configure("  " + other.base_url() + " ");
  const auto live = collect(screens);
  EXPECT_EQ(reads(other).size(), 1u) << "the old link's back-off does not hold the new address";
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].comm.online);
  // The guard lives to the end of the test, so no pass and no call of backoff_left, which needs
  // the same lock, may follow it.
  const auto link = rt().gateway.lock();
  ASSERT_TRUE(link->has_value());
  EXPECT_EQ((*link)->url, other.base_url());
  // The failure count and the last error start over with the new link; otherwise the next failure
  // at the new address would wait 4 s instead of 2.
  EXPECT_EQ((*link)->failures, 0u);
  EXPECT_FALSE((*link)->last_error);
}

TEST_F(LegacyGatewayPass, WithoutAnAddressNothingIsSentAndEveryPassFails) {
  project_.tags({io("T1")});
  // Two screens, to show that the missing address is reported on each one and not just on the
  // first.
  const std::vector<Screen> screens = {ScreenBuilder("a").unit("u1", "泵", {"T1"}).build(),
                                       ScreenBuilder("b").unit("u1", "泵", {"T1"}).build()};
  // Blanks alone count as no address.
  configure(" \t");
  for (std::uint32_t pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto live = collect(screens);
    ASSERT_EQ(live.size(), 2u);
    for (const ScreenLive& screen : live) {
      EXPECT_EQ(screen.comm.label, "ULTO 未配置");
      EXPECT_EQ(screen.comm.detail, "驱动配置无效：尚未配置 ULTO 地址，请在「设置」页填写地址");
      EXPECT_EQ(screen.points.begin()->second.quality, PointQuality::not_inited);
    }
    // Each pass adds a failure although nothing was sent, so the count equals the number of the
    // pass.
    EXPECT_EQ(implicit_record().consecutive_failures, pass);
    // An hour is longer than the waits seen above, so the second pass fails because of the missing
    // address and not because it was held off.
    clock_.advance(1h);
  }
  EXPECT_TRUE(gateway_.requests().empty());
  // No link is made without an address, so there is no back-off to wait for once one is set.
  EXPECT_FALSE(rt().gateway.lock()->has_value());
}

// Every apply of settings without channels drops the link, the same
// settings saved again included, so the apply's own pass reads at once.
TEST_F(LegacyGatewayPass, AnApplyDropsTheLinkAndItsBackOff) {
  project_.tags({io("T1")});
  // Saved to the project because apply_collect_config is handed no screens; the pass it runs has
  // to find this one there.
  project_.screen(ScreenBuilder("s").unit("u1", "泵", {"T1"}).build());
  const std::string settings =
      fmt::format(R"({{"mode":"ulto","ulto_url":"{}"}})", gateway_.base_url());
  // Parses the text anew each time because the settings are moved into the apply. An ASSERT that
  // fails in here leaves just the lambda, not the test, so the checks after each call still run.
  const auto apply = [&] {
    auto parsed = quarn_core::record::from_text<CollectConfig>(settings);
    ASSERT_TRUE(parsed.has_value());
    auto applied = halvane_test::run_awaitable(
        halvane::runtime::apply_collect_config(*state_, std::move(*parsed)));
    ASSERT_TRUE(applied.has_value()) << applied.error().joined();
  };
  gateway_.set_handler(std::string(kReadPath),
                       [](const RecordedRequest&) { return ScriptedReply::json("{}", 500); });
  apply();
  ASSERT_EQ(reads(gateway_).size(), 1u);
  // The first apply leaves a back-off of 2 s, and the clock is not moved before the second one.
  ASSERT_EQ(backoff_left(), 2);

  gateway_.set_handler(std::string(kReadPath), all_good);
  apply();
  // The second read went out at once, inside what would have been the back-off, although the
  // settings are the same text.
  EXPECT_EQ(reads(gateway_).size(), 2u);
  EXPECT_EQ(backoff_left(), -1);
  // Looks at the realtime store itself, to show that the pass run by the apply also saves what it
  // read.
  const auto store = rt().realtime.lock();
  ASSERT_TRUE(store->latest().contains("T1"));
  EXPECT_EQ(store->latest().at("T1").quality, PointQuality::good);
}

}  // namespace
