// The collection loop in virtual time: its first pass, wake-ups that arrive
// during a pass, the collect-on-request before the first pass, and the wait
// that must fall back to the tick once the due times of unwatched tags have
// passed (a loop that counted them ran a pass every 100 ms for ever).

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_subscription.hpp"
#include "core/async/task.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "server/support/virtual_wait_timer.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using halvane::runtime::CollectRuntime;
using halvane::runtime::TickRecorder;
using halvane_test::FakeUltoGateway;
using halvane_test::ProjectDir;
using halvane_test::ScreenBuilder;
using halvane_test::ScriptedReply;
using namespace std::chrono_literals;

const std::string kWokenLine = "采集循环收到配置/订阅更新唤醒，立即执行一拍分桶调度";

// Counts the passes that reach the recording step, then hands them on.
class CountingRecorder final : public TickRecorder {
 public:
  explicit CountingRecorder(std::shared_ptr<TickRecorder> inner) : inner_(std::move(inner)) {}

  void record_tick(CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                   const halvane::runtime::PassFiles& files) override {
    const int n = ++passes;
    if (on_pass) on_pass(n);
    inner_->record_tick(runtime, screens, snapshots, files);
  }
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      CollectRuntime& runtime, std::span<const quarn_core::tag_table::TagDef> tags,
      const halvane::runtime::AlarmRules* rules,
      std::optional<halvane::runtime::ScreensAndSnapshots> screens) override {
    return inner_->evaluate_alarms(runtime, tags, rules, screens);
  }

  std::atomic<int> passes{0};
  std::function<void(int)> on_pass;  // set before the loop starts

 private:
  std::shared_ptr<TickRecorder> inner_;
};

// A project, a state on a manual clock and the loop on a thread of its own.
class LoopRig {
 public:
  // `collect_json` is written before the state reads it.
  explicit LoopRig(const std::string& collect_json = {}) {
    if (!collect_json.empty()) project.raw("project/collect.json", collect_json);
    // No history group: a seeded one would make every tag needed on every pass.
    project.history({});
    project.screen(ScreenBuilder("s1").unit("u1", "泵", {"T1"}));
  }
  ~LoopRig() {
    task_.abort();
    halvane_test::eventually([&] { return task_.finished(); });
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The state and the counting recorder, made on first use.
  halvane::AppState& state() {
    if (!state_) {
      state_ = halvane_test::make_app_state(dir, {.clock = &clock});
      recorder = std::make_shared<CountingRecorder>(state_->runtime->recorder);
      state_->runtime->recorder = recorder;
    }
    return *state_;
  }
  CollectRuntime& rt() { return *state().runtime; }
  std::shared_ptr<halvane::AppState> shared_state() {
    state();
    return state_;
  }

  void start() {
    auto wake = rt().wake.subscribe();
    task_ = quarn_core::Task::spawn(
        ioc_.get_executor(),
        halvane::runtime::collect_loop(state_->runtime, std::move(wake), timer));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Until the loop waits on its timer after more waits than `begun`.
  bool parked_after(std::uint64_t begun) {
    return halvane_test::eventually([&] { return timer.waits_begun() > begun && timer.pending(); });
  }
  // Moves virtual time to the end of the pending wait and lets the pass run.
  bool step() {
    const auto at = timer.pending();
    if (!at) return false;
    const std::uint64_t begun = timer.waits_begun();
    timer.advance(std::chrono::ceil<std::chrono::milliseconds>(*at - clock.monotonic()));
    return parked_after(begun);
  }
  // Steps until `span` of virtual time has passed; the passes run meanwhile.
  int passes_over(std::chrono::milliseconds span) {
    const auto until = clock.monotonic() + span;
    const int before = recorder->passes;
    while (clock.monotonic() < until)
      if (!step()) break;
    return recorder->passes - before;
  }
  std::chrono::milliseconds pending_wait() {
    return std::chrono::ceil<std::chrono::milliseconds>(*timer.pending() - clock.monotonic());
  }

  halvane_test::TempDir dir;
  ProjectDir project{dir.data_dir()};
  halvane_test::ManualClock clock;
  halvane_test::VirtualWaitTimer timer{clock};
  std::shared_ptr<CountingRecorder> recorder;

 private:
  std::shared_ptr<halvane::AppState> state_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread thread_;
  quarn_core::Task task_;
};

TEST(CollectLoop, WakesDuringAPassCoalesceIntoOneMorePass) {
  for (const int wakes : {1, 3}) {
    LoopRig rig;
    halvane_test::LogCapture logs(halvane::logging::logger("halvane::runtime"));
    rig.state();
    rig.recorder->on_pass = [&](int n) {
      if (n == 1)
        for (int i = 0; i < wakes; ++i) halvane::runtime::notify_config_changed(rig.rt());
    };
    rig.start();
    ASSERT_TRUE(rig.parked_after(1)) << wakes;
    EXPECT_EQ(rig.recorder->passes, 2) << wakes;
    std::size_t lines = 0;
    for (const auto& m : logs.messages(spdlog::level::debug)) lines += m == kWokenLine;
    EXPECT_EQ(lines, 1u) << wakes;
  }
}

TEST(CollectLoop, AWakeBeforeTheLoopSubscribedHasNoEffect) {
  LoopRig rig;
  halvane_test::LogCapture logs(halvane::logging::logger("halvane::runtime"));
  halvane::runtime::notify_config_changed(rig.rt());
  rig.start();
  ASSERT_TRUE(rig.parked_after(0));
  EXPECT_EQ(rig.recorder->passes, 1) << "the first pass runs anyway, and only it";
  EXPECT_TRUE(logs.messages(spdlog::level::debug).empty());
  EXPECT_EQ(rig.pending_wait(), 2000ms) << "a simulator project waits its tick";
  EXPECT_EQ(rig.passes_over(10s), 5);
}

TEST(CollectLoop, RequestCollectRunsAPassOnlyBeforeTheFirstOne) {
  LoopRig rig;
  rig.state();
  auto request = [&]() -> quarn_core::Async<int> {
    co_await halvane::runtime::request_collect(rig.state().runtime);
    co_return rig.recorder->passes;
  };
  EXPECT_EQ(halvane_test::run_awaitable(request()), 1) << "awaited the whole pass";
  EXPECT_TRUE(rig.rt().alarms_evaluated);
  EXPECT_EQ(halvane_test::run_awaitable(request()), 1);
}

TEST(CollectLoop, TheFirstChannelListWaitsForOnePass) {
  LoopRig rig;
  rig.state();
  halvane_test::TestServer server(halvane::routes::app_service(
      rig.shared_state(), {.api = std::nullopt, .mcp = std::nullopt, .assets = nullptr}));
  halvane_test::TestClient client(server.port());
  for (int i = 0; i < 2; ++i) {
    const auto r = client.request("GET", "/api/channels");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(rig.recorder->passes, 1) << "request " << i;
  }
}

// A page-driven gateway tag read every second on a 2 s tick.
class BusyLoop : public testing::Test {
 protected:
  BusyLoop()
      : rig_(R"({"mode":"ulto","poll_interval_ms":2000,"channels":[{"id":"gw","name":"gw",)"
             R"("kind":"ulto","params":{"base_url":")" +
             gateway_.base_url() + R"("}}]})") {
    gateway_.set_default("/v1/cms/io/read",
                         ScriptedReply::json(R"({"tagDatas":{"T1":{"data":1.5}}})"));
    auto tag = halvane_test::tag_named("T1");
    tag.channel_id = "gw";
    tag.poll_interval_ms = 1000;
    rig_.project.tags({tag});
  }

  FakeUltoGateway gateway_;
  LoopRig rig_;
};

TEST_F(BusyLoop, WithoutSessionsThePassesKeepToTheTick) {
  rig_.start();
  ASSERT_TRUE(rig_.parked_after(0));
  EXPECT_LE(rig_.passes_over(20s), 11);
  EXPECT_EQ(rig_.pending_wait(), 2000ms);
}

TEST_F(BusyLoop, AnOpenScreenReadsItsTagEverySecondThenTheTickReturns) {
  rig_.start();
  ASSERT_TRUE(rig_.parked_after(0));
  std::uint64_t begun = rig_.timer.waits_begun();
  std::optional<halvane::runtime::ScreenSubscription> session(
      halvane::runtime::subscribe_screen(rig_.state().runtime, "s1"));
  ASSERT_TRUE(rig_.parked_after(begun)) << "the first subscriber wakes";
  const std::size_t reads = gateway_.request_count();
  rig_.passes_over(10s);
  const std::size_t during = gateway_.request_count() - reads;
  EXPECT_GE(during, 9u);
  EXPECT_LE(during, 11u);
  // The release wakes the loop; within one more pass the wait is the tick.
  begun = rig_.timer.waits_begun();
  session.reset();
  ASSERT_TRUE(rig_.parked_after(begun));
  if (rig_.pending_wait() != 2000ms) {
    ASSERT_TRUE(rig_.step());
  }
  EXPECT_EQ(rig_.pending_wait(), 2000ms);
  EXPECT_LE(rig_.passes_over(10s), 6);
}

TEST_F(BusyLoop, TheTickReturnsAfterATagListWindow) {
  rig_.start();
  ASSERT_TRUE(rig_.parked_after(0));
  *rig_.rt().tag_view_until.lock() = rig_.clock.monotonic() + 3s;
  const std::uint64_t begun = rig_.timer.waits_begun();
  halvane::runtime::notify_config_changed(rig_.rt());
  ASSERT_TRUE(rig_.parked_after(begun));
  rig_.passes_over(4s);
  if (rig_.pending_wait() != 2000ms) {
    ASSERT_TRUE(rig_.step());
  }
  EXPECT_EQ(rig_.pending_wait(), 2000ms);
  EXPECT_LE(rig_.passes_over(10s), 6);
}

}  // namespace
