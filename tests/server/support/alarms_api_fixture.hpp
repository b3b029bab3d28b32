#pragma once
// The alarm endpoints over the real router on loopback, with the real alarm
// engine on data/alarms.sqlite, the real alarm step and a manual clock. Live
// values are put into the realtime store by hand and the screens marked as
// collected, so a re-evaluation reads them and no simulated pass replaces
// them; a recorder around the real one counts the passes that stand.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/support/router_harness.hpp"
#include "server/app_state.hpp"
#include "server/runtime/alarm_tick.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

class CountingRecorder final : public halvane::runtime::TickRecorder {
 public:
  void record_tick(halvane::runtime::CollectRuntime& runtime,
                   std::span<const quarn_core::screen::Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                   const halvane::runtime::PassFiles& files) override;
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      halvane::runtime::CollectRuntime& runtime,
      std::span<const quarn_core::tag_table::TagDef> tags,
      const halvane::runtime::AlarmRules* rules,
      std::optional<halvane::runtime::ScreensAndSnapshots> given) override;

  [[nodiscard]] std::size_t passes() const { return passes_.load(); }
  [[nodiscard]] std::size_t evaluations() const { return evaluations_.load(); }
  // Runs inside every pass, before it records; set before the server starts.
  std::function<void()> during_pass;

 private:
  halvane::runtime::EngineTickRecorder real_;
  std::atomic<std::size_t> passes_{0};
  std::atomic<std::size_t> evaluations_{0};
};

class AlarmsApi {
 public:
  AlarmsApi();
  ~AlarmsApi();

  void start();
  // A JSON body with its Content-Type.
  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply get(std::string_view target) { return send("GET", target); }
  void reconnect();
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  // The tag's live value, good quality.
  void sample(const std::string& tag, double value);
  // Every listed screen gets an empty stored snapshot, and the alarms count
  // as evaluated, so no endpoint starts a collection of its own.
  void mark_collected();
  // The re-evaluation the rule edits run, over the values sampled.
  void reevaluate();
  [[nodiscard]] std::vector<quarn_alarm::engine::ActiveAlarm> active() const;

  TempDir dir;
  ManualClock clock;
  ProjectDir project{dir.data_dir()};
  std::shared_ptr<halvane::AppState> state;
  std::shared_ptr<CountingRecorder> recorder = std::make_shared<CountingRecorder>();

 private:
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestClient> client_;
};

// s1 "一号线" with u1 "泵一" showing T and u2 "泵二" showing U; tags T and U.
void write_pump_project(const ProjectDir& project);

}  // namespace halvane_test
