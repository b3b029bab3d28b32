// GET /api/health through the whole HTTP surface over a temporary data
// directory, and the uptime at chosen monotonic instants.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarm/engine/alarm_engine.hpp"
#include "server/routes/app_router.hpp"
#include "server/api/health.hpp"
#include "server/changes/screen_delete.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/fake_delete_backup.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn_core::channel::ChannelConfig;
using quarn_core::channel::ChannelKind;
using quarn_core::channel::DatasourceMode;

#if defined(__linux__) && defined(__x86_64__)
// Chosen by the same compiler macros that describe the test binary, so it fits only when the
// server code is built for the same target. On a platform outside these four the constant does not
// exist and the whole-reply test below does not compile.
constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
constexpr std::string_view kPlatform = "macos-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
constexpr std::string_view kPlatform = "macos-x86_64";
#endif

// An engine with a fixed number of active alarms.
class CountingAlarms final : public quarn_alarm::engine::AlarmEngine {
 public:
  // The count is fixed at construction; a row of the table passes its own number and expects to
  // find it again as active_alarm_count.
  explicit CountingAlarms(std::size_t n) : n_(n) {}
  // The alarms are default-constructed and carry no content. That is enough as long as a reader
  // uses the size of the list alone, which is what the health tests compare.
  std::vector<quarn_alarm::engine::ActiveAlarm> active_alarms() const override {
    return std::vector<quarn_alarm::engine::ActiveAlarm>(n_);
  }

 private:
  std::size_t n_;
};

// Builds the complete service for each call and runs one GET through it until the reply is there.
// Host and peer are both loopback, so the request looks like one from a browser on the same
// machine. The target can be replaced, which the screen count test uses to ask for the screen list
// instead.
halvane::http::Response get_health(std::shared_ptr<const halvane::AppState> state,
                                   std::string_view target = "/api/health") {
  auto service = halvane::routes::app_service(state);
  halvane::http::HeaderMap headers;
  headers.add("Host", "127.0.0.1:8620");
  halvane::http::Request request("GET", std::string(target), std::move(headers));
  request.set_peer(quarn_core::net::SocketAddress::parse("127.0.0.1:50000"));
  return halvane_test::run_awaitable(service(request));
}

TEST(Health, CountsAndModeFromTheProjectAndTheSettingsInForce) {
  // The defaults describe an untouched project in simulation mode, so a row names only what
  // differs from that. The default for files is a callable that does nothing, not an empty
  // std::function, because the loop calls it unconditionally and an empty one would throw.
  struct Row {
    const char* name;
    std::function<void(const halvane_test::ProjectDir&)> files = [](const auto&) {};
    DatasourceMode mode = DatasourceMode::sim;
    std::vector<ChannelConfig> channels{};
    std::size_t alarms = 0;
    std::uint64_t screen_count = 0;
    std::string datasource_mode = "sim";
  };
  ChannelConfig gateway;
  gateway.id = "gw";
  gateway.name = "网关";
  gateway.kind = ChannelKind::ulto;
  gateway.protocol = "ulto";

  const Row rows[] = {
      {.name = "a fresh data directory without project/screens"},
      {.name = "one valid and one undecodable screen file",
       .files =
           [](const auto& p) {
             // Two screen folders but an expected count of 1: the text of "b" ends in the middle
             // of an object, so it cannot be decoded. It must neither be counted nor turn the
             // reply into an error.
             p.screen(halvane_test::ScreenBuilder("a").unit("u1", "泵"));
             p.raw("project/screens/b/screen.json", "{\"id\":");
           },
       .screen_count = 1},
      {.name = "project/screens is a regular file",
       .files = [](const auto& p) { p.raw("project/screens", "x"); }},
      {.name = "gateway mode without channels",
       .mode = DatasourceMode::ulto,
       .datasource_mode = "ulto"},
      {.name = "simulation mode with a gateway channel",
       .channels = {gateway},
       .datasource_mode = "sim"},
      {.name = "active alarms of the engine", .alarms = 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folder and its own state, so no count remembered for one row can show
    // up in the next.
    halvane_test::TempDir tmp;
    row.files(halvane_test::ProjectDir(tmp.data_dir()));
    auto state = halvane_test::make_app_state(tmp);
    {
      // The inner scope ends the write access before the request is made; still holding it there
      // could block a handler that reads the same settings. Setting mode and channels apart is the
      // point of the last two configuration rows: the reply follows the mode, not the kind of
      // channel present.
      auto cfg = state->runtime->config.write();
      cfg->mode = row.mode;
      cfg->channels = row.channels;
    }
    state->runtime->alarms.install(std::make_unique<CountingAlarms>(row.alarms));

    const auto reply = get_health(state);
    ASSERT_EQ(reply.status(), 200u);
    EXPECT_EQ(reply.headers().first("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(reply.body_text());
    EXPECT_EQ(body["screen_count"], row.screen_count);
    EXPECT_EQ(body["datasource_mode"], row.datasource_mode);
    EXPECT_EQ(body["active_alarm_count"], row.alarms);
  }
}

TEST(Health, WholeReplyInItsKeyOrder) {
  halvane_test::TempDir tmp;
  // A directory name that is not UTF-8 is shown with U+FFFD.
  const fs::path dir = tmp.root() / std::string("d\xff");
  fs::create_directories(dir);
  auto state = halvane_test::make_app_state(tmp, {.data_dir = dir});
  // A start instant ahead of the clock reads as no uptime at all.
  state->started_at = std::chrono::steady_clock::now() + 1h;

  const auto reply = get_health(state);
  EXPECT_EQ(reply.status(), 200u);
  // The raw text is compared, not parsed JSON, because nlohmann::json sorts object keys by default
  // and would hide a changed order. The process id and the folder are the parts that vary between
  // runs and are filled in here.
  EXPECT_EQ(reply.body_text(),
            "{\"name\":\"Halvane\",\"version\":\"0.2.0\",\"read_only\":true,\"screen_count\":0,"
            "\"datasource_mode\":\"sim\",\"active_alarm_count\":0,\"uptime_sec\":0,"
            "\"service_mode\":\"console\",\"pid\":" +
                std::to_string(::getpid()) + ",\"platform\":\"" + std::string(kPlatform) +
                "\",\"data_dir\":\"" + tmp.root().string() + "/d\uFFFD\"}");
}

TEST(Health, UptimeInWholeSecondsNeverBelowZero) {
  halvane_test::TempDir tmp;
  auto state = halvane_test::make_app_state(tmp);
  const auto start = state->started_at;
  // The instant is passed in, so nothing has to sleep. Fractions are cut off, not rounded: 5900 ms
  // gives 5 and 999 ms gives 0. Instants before the start must give 0, since a negative difference
  // put into an unsigned field would become a huge number.
  const std::pair<std::chrono::steady_clock::time_point, std::uint64_t> rows[] = {
      {start, 0},          {start + 999ms, 0}, {start + 1s, 1},
      {start + 5900ms, 5}, {start - 1ms, 0},   {start - 3s, 0},
  };
  for (const auto& [now, want] : rows) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    EXPECT_EQ(halvane::api::health_info(*state, now, 0).uptime_sec, want);
  }
}


// Health is polled often: its screen count comes from the summary cache's
// kept count while that is younger than the fresh window and no screen was
// written or deleted by the program since; a due count is listed once.
TEST(Health, ScreenCountSeesOwnChangesAtOnceAndHandEditsAfterTheWindow) {
  halvane_test::TempDir tmp;
  const halvane_test::ProjectDir project(tmp.data_dir());
  project.screen(halvane_test::ScreenBuilder("a"));
  project.screen(halvane_test::ScreenBuilder("b"));
  halvane_test::ManualClock clock;
  auto state = halvane_test::make_app_state(tmp);
  // The state's cache is replaced by one that runs on the manual clock, so that time passes only
  // through clock.advance. The clock is declared before the state and is therefore destroyed after
  // it.
  state->screen_summaries = std::make_shared<halvane::project::ScreenSummaryCache>(clock);
  state->delete_backup = halvane_test::backup_by([&](const fs::path&) -> quarn_core::Result<std::string> {
    project.raw("backups/project-20240506-070809-manual.quarn.zip", "zip");
    return "project-20240506-070809-manual.quarn.zip";
  });
  // Taken from the cache's own constant, so the steps stay right at the edge of the window if its
  // length is changed.
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(
      halvane::project::ScreenSummaryCache::kCountFresh);

  // For each step the change runs first, then the clock advances, then health is asked once. The
  // steps share one project and one clock, so each expected count builds on the ones before it and
  // their order matters.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::chrono::milliseconds advance;
    std::uint64_t screen_count;
    bool lists;  // whether this request lists the folder
  };
  // ASSERT_TRUE returns from the enclosing function without a value, so it works here only because
  // the lambda returns void.
  const auto own_delete = [&](std::string_view id) {
    auto deleted = halvane::changes::delete_screen_with_backup(*state, id, false);
    ASSERT_TRUE(deleted) << deleted.error().joined();
  };
  // The folder holds a and b at first (2). "c" is written at an age of window - 1ms and stays
  // unseen; one more millisecond makes the age exactly the window, which already counts as due
  // (3). Saving "d" gives 4, deleting "a" gives 3, the broken "e" adds nothing, mending it gives 4
  // and "f" gives 5.
  const Step steps[] = {
      {"fresh state lists", [] {}, 0ms, 2, true},
      {"again within the window: from memory", [] {}, window - 1ms, 2, false},
      {"hand edit inside the window is not yet seen",
       [&] { project.screen(halvane_test::ScreenBuilder("c")); }, 0ms, 2, false},
      {"the window passes: the hand edit shows", [] {}, 1ms, 3, true},
      {"own save shows at once",
       [&] {
         ASSERT_TRUE(halvane::project::save_screen(tmp.data_dir(),
                                                   halvane_test::ScreenBuilder("d").unit("u1", "泵"),
                                                   *state->screen_summaries));
       },
       0ms, 4, true},
      {"own delete shows at once", [&] { own_delete("a"); }, 0ms, 3, true},
      {"a broken file by hand is skipped once seen",
       [&] { project.raw("project/screens/e/screen.json", "{\"id\":"); }, window, 3, true},
      {"mended by hand", [&] { project.screen(halvane_test::ScreenBuilder("e")); }, window, 4,
       true},
      {"the screen list's own listing renews the count",
       [&] {
         project.screen(halvane_test::ScreenBuilder("f"));
         EXPECT_EQ(get_health(state, "/api/screens").status(), 200u);
       },
       0ms, 5, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    clock.advance(step.advance);
    // Read after the change and the advance, so a listing made by the change itself, such as the
    // GET of the screen list in the last step, is not charged to the health request.
    const auto before = state->screen_summaries->listings();
    const auto reply = get_health(state);
    EXPECT_EQ(nlohmann::json::parse(reply.body_text())["screen_count"], step.screen_count);
    EXPECT_EQ(state->screen_summaries->listings() - before, step.lists ? 1u : 0u);
  }
}

}  // namespace
