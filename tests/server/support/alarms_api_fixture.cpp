/*
 * Runs the alarm endpoints against a real runtime and a real SQLite alarm store in a temporary
 * directory, all on the fixture's clock. The constructor swaps in a recorder that counts passes
 * and evaluations before forwarding them to the real one, then opens the store and installs an
 * engine over it. Tests put in tag values with sample(), have them judged with reevaluate() and
 * read the outcome with active() or over HTTP. Only the HTTP calls need start() first; the others
 * work on the runtime directly.
 */
#include "server/support/alarms_api_fixture.hpp"

#include <stdexcept>

#include "alarm/engine/stored_alarm_engine.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/routes/app_router.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"

namespace halvane_test {

// The hook runs before the real work, so a test can act while a pass is under way. The count rises
// only afterwards, so a pass that throws is not counted.
void CountingRecorder::record_tick(halvane::runtime::CollectRuntime& runtime,
                                   std::span<const quarn_core::screen::Screen> screens,
                                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                                   const halvane::runtime::PassFiles& files) {
  if (during_pass) during_pass();
  real_.record_tick(runtime, screens, snapshots, files);
  ++passes_;
}

// Counted before forwarding, unlike a pass, so an evaluation that throws still counts.
halvane::runtime::AlarmTickOutput CountingRecorder::evaluate_alarms(
    halvane::runtime::CollectRuntime& runtime, std::span<const quarn_core::tag_table::TagDef> tags,
    const halvane::runtime::AlarmRules* rules,
    std::optional<halvane::runtime::ScreensAndSnapshots> given) {
  ++evaluations_;
  return real_.evaluate_alarms(runtime, tags, rules, std::move(given));
}

// The state gets a pointer to the fixture's clock, and the engine below uses the same one, so a
// test that moves the clock moves both.
AlarmsApi::AlarmsApi() : state(make_app_state(dir, {.clock = &clock})) {
  state->runtime->recorder = recorder;
  auto db = quarn_alarm::store::AlarmDb::open(dir.data_dir() / "data" / "alarms.sqlite");
  // Failures are thrown because gtest's ASSERT macros cannot be used in a constructor.
  if (!db) throw std::runtime_error(db.error().joined());
  auto engine = quarn_alarm::engine::StoredAlarmEngine::create(std::move(*db), clock);
  if (!engine) throw std::runtime_error(engine.error().joined());
  state->runtime->alarms.install(std::move(*engine));
}

// The connection goes before the server it leads to, and both before the state they work on.
AlarmsApi::~AlarmsApi() {
  client_.reset();
  server_.reset();
}

void AlarmsApi::start() {
  server_ = std::make_unique<TestServer>(halvane::routes::app_service(
      state, {.api = std::nullopt, .mcp = std::nullopt, .assets = &fixture_console_assets}));
  client_ = std::make_unique<TestClient>(server_->port());
}

// Gives the test a fresh client on the same port; the server and its state carry on. The old
// client is destroyed only once the new one exists.
void AlarmsApi::reconnect() { client_ = std::make_unique<TestClient>(server_->port()); }

HttpReply AlarmsApi::send(std::string_view method, std::string_view target, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  // The type is added only when there is a body, after the caller's headers. A caller sending a
  // body should not pass its own Content-Type, or there would be two.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return client_->request(method, target, std::move(headers), body);
}

// The sample time is always 08:00:00, so repeated calls for a tag differ only in value. This
// stores the value without evaluating any alarm; reevaluate() does that.
void AlarmsApi::sample(const std::string& tag, double value) {
  quarn_collect::ulto::UltoSamples samples;
  samples.emplace(
      tag, quarn_collect::ulto::UltoSample{tag, "08:00:00", quarn_core::screen::PointValue(value),
                                           quarn_core::screen::PointQuality::good});
  state->runtime->realtime.lock()->upsert_external_samples(std::move(samples), "test");
}

// Makes the runtime look as if a pass had already run, without running one: every listed screen
// has a snapshot and the evaluated flag is set. If the screens cannot be listed, only the flag is
// set.
void AlarmsApi::mark_collected() {
  auto listed = halvane::project::list_screen_summaries(dir.data_dir());
  if (listed) {
    // Held over the whole loop, so no other thread can store a snapshot between the check and the
    // write. Existing snapshots are kept, and the lock is released before the flag is set.
    auto store = state->runtime->realtime.lock();
    for (const auto& summary : *listed)
      if (!store->find_snapshot(summary.id)) store->replace_snapshot(summary.id, quarn_collect::realtime::ScreenLive{});
  }
  state->runtime->alarms_evaluated.store(true);
}

// Blocks until the evaluation has finished, so active() can be checked straight afterwards.
void AlarmsApi::reevaluate() {
  run_awaitable(halvane::runtime::reevaluate_alarms(*state->runtime));
}

std::vector<quarn_alarm::engine::ActiveAlarm> AlarmsApi::active() const {
  return halvane::runtime::active_alarms(*state->runtime);
}

// Each unit has a tag to itself, u1 with T and u2 with U, so an alarm on one tag belongs to
// exactly one unit. Both tags are also defined in the tag table.
void write_pump_project(const ProjectDir& project) {
  project.screen(ScreenBuilder("s1", "一号线").unit("u1", "泵一", {"T"}).unit("u2", "泵二", {"U"}));
  project.tags({tag_named("T"), tag_named("U")});
}

}  // namespace halvane_test
