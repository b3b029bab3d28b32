// The update state: what a check leaves in it, the last update read at the
// start, the check loop in virtual time, and the two endpoints over the
// in-process server with a scripted release server on loopback.

#include "server/update/update_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/task.hpp"
#include "server/logging/init.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/raw_conn.hpp"
#include "server/support/router_harness.hpp"
#include "server/support/virtual_wait_timer.hpp"
#include "server/update/check_loop.hpp"
#include "server/update/release_fixture.hpp"
#include "support/app/make_app_state.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace update = halvane::update;
using halvane_test::ReleaseServer;
using halvane_test::ScriptedReply;
using update::UpdateStatus;
using namespace std::chrono_literals;

// A state over the test's data folder fetching from `server` with its key.
struct StateFixture {
  halvane_test::TempDir tmp;
  // States made here keep a pointer to this clock, and the default fetch captures the fixture
  // itself, so the fixture must outlive every state and any check still running.
  halvane_test::ManualClock clock;
  ReleaseServer server;

  // Builds a state whose running version is 0.2.0, the version the tests' manifests are compared
  // with. The default path has no install marker beside it, so such a state reports development
  // mode.
  [[nodiscard]] std::shared_ptr<update::UpdateState> make(
      quarn_platform::ExePath exe = fs::path("/build/halvane-bin"),
      update::FetchManifest fetch = {}) {
    // An empty function means the caller wants the real fetch, which goes over loopback to
    // `server` and checks the signature against its key. Tests that count or delay fetches pass
    // their own.
    if (!fetch)
      fetch = [this] {
        std::vector<std::string> keys{server.key.public_hex()};
        return update::fetch_release_manifest(std::move(keys), server.setup());
      };
    update::UpdateSetup setup{.data_dir = tmp.data_dir(),
                              .exe = std::move(exe),
                              .layer = update::linux_install_layer(),
                              .fetch = std::move(fetch),
                              .clock = &clock,
                              .running_version = "0.2.0"};
    return std::make_shared<update::UpdateState>(std::move(setup));
  }
};

// Runs one check to its end on a private run of the coroutine and returns the status it produced,
// so the caller can assert on it straight away.
UpdateStatus check(const std::shared_ptr<update::UpdateState>& state) {
  return halvane_test::run_awaitable(update::check_now(state));
}

TEST(UpdateCheck, ASuccessSetsTheFindingsAndAFailureKeepsThem) {
  StateFixture f;
  const auto state = f.make();
  // Before the first check the version, platform and blocker are already filled in, while
  // `checked_at_ms` stays empty.
  const UpdateStatus initial = state->status();
  EXPECT_EQ(initial.current, "0.2.0");
  EXPECT_EQ(initial.platform, update::linux_platform_key());
  EXPECT_FALSE(initial.can_apply);
  EXPECT_EQ(initial.blocker, std::string(update::kDevelopmentMode));
  EXPECT_EQ(initial.checked_at_ms, std::nullopt);

  // The running version, blank notes, no date.
  f.server.publish(R"({"version":"0.2.0","notes":" \n ","platforms":{")" +
                   std::string(update::linux_platform_key()) +
                   R"(":{"url":"https://x.invalid/p","sha256":")" + std::string(64, 'a') + R"("}}})");
  // A manifest naming the running version is not an available update, yet it still has a package
  // for this platform: the two flags are worked out separately. Notes of white space alone come
  // out as none.
  UpdateStatus got = check(state);
  EXPECT_EQ(got.latest, "0.2.0");
  EXPECT_FALSE(got.available);
  EXPECT_TRUE(got.has_package);
  EXPECT_EQ(got.notes, std::nullopt);
  EXPECT_EQ(got.pub_date, std::nullopt);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_FALSE(got.checking);
  // The clock moves only when the test advances it, so the time of the check can be compared
  // exactly.
  EXPECT_EQ(got.checked_at_ms, f.clock.now_ms());
  EXPECT_EQ(state->status(), got);

  // A newer one for macOS only, with notes and a date.
  f.server.publish(
      R"({"version":"0.10.0","notes":" new ","pub_date":"2026-12-01","platforms":{"darwin-x86_64":{"url":"https://x.invalid/p","sha256":")" +
      std::string(64, 'a') + R"("}}})");
  got = check(state);
  // Version parts compare as numbers: 0.10.0 is newer than 0.2.0, although it sorts before it as
  // text. Notes that aren't blank keep their outer spaces.
  EXPECT_EQ(got.latest, "0.10.0");
  EXPECT_TRUE(got.available);
  EXPECT_FALSE(got.has_package) << "the key comes from the layer";
  EXPECT_EQ(got.notes, " new ");
  EXPECT_EQ(got.pub_date, "2026-12-01");

  // The signature goes missing: the findings stay, the failure is shown.
  f.clock.advance(5s);
  // Only the signature's reply is replaced. The manifest is still served, so the check fails at
  // its second request, after a manifest has already arrived.
  f.server.gateway.set_default("/latest.json.sig", ScriptedReply::json("", 404));
  got = check(state);
  EXPECT_EQ(got.latest, "0.10.0");
  EXPECT_TRUE(got.available);
  EXPECT_EQ(got.notes, " new ");
  EXPECT_EQ(got.pub_date, "2026-12-01");
  EXPECT_EQ(got.error, "拿不到发版清单的签名：" + f.server.manifest_url() + ".sig 返回 404 Not Found");
  // A failed check also counts as a check: the time moves on by the 5 s even though the findings
  // are the older ones.
  EXPECT_EQ(got.checked_at_ms, f.clock.now_ms());
  EXPECT_FALSE(got.checking);

  // A good check again clears the failure.
  f.server.publish(halvane_test::manifest_json("0.1.0"));
  // The latest version follows the manifest downwards too, from 0.10.0 to 0.1.0; the highest
  // version seen is not held on to.
  got = check(state);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(got.latest, "0.1.0");
  EXPECT_FALSE(got.available) << "an older manifest offers nothing";
}

TEST(UpdateCheck, ChecksAskedForWhileOneRunsTakeItsResult) {
  StateFixture f;
  std::atomic<int> calls{0};
  std::atomic<bool> seen_checking{false};
  // Declared ahead of `make` because the fetch below reads the state through this reference. That
  // works since the fetch first runs when a check starts, after the assignment. Capturing a shared
  // pointer by value would copy a null one.
  std::shared_ptr<update::UpdateState> state;
  state = f.make(fs::path("/x/halvane-bin"),
                 [&]() -> quarn_core::Async<quarn_core::Result<update::ReleaseManifest>> {
                   const int n = ++calls;
                   if (state->status().checking) seen_checking = true;
                   // Suspends the first fetch for 100 ms, which leaves the other two checks time
                   // to arrive while it is still running.
                   asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
                   co_await wait.async_wait(asio::use_awaitable);
                   update::ReleaseManifest m;
                   // The version tells which fetch a caller got: 9.0.0 comes from the first call,
                   // 8.0.0 from any later one.
                   m.version = n == 1 ? "9.0.0" : "8.0.0";
                   co_return m;
                 });
  std::vector<quarn_core::Async<UpdateStatus>> three;
  for (int i = 0; i < 3; ++i) three.push_back(update::check_now(state));
  const auto got = halvane_test::run_awaitables(std::move(three));
  EXPECT_EQ(calls, 1) << "one fetch for all three";
  EXPECT_TRUE(seen_checking);
  for (const UpdateStatus& s : got) EXPECT_EQ(s.latest, "9.0.0");
  EXPECT_FALSE(state->status().checking);

  // Once it has ended, the next check fetches again.
  EXPECT_EQ(check(state).latest, "8.0.0");
  EXPECT_EQ(calls, 2);
}

TEST(UpdateCheck, TheLastUpdateIsJudgedByTheRunningVersion) {
  struct Row {
    std::optional<std::string> file;
    std::optional<std::string> result;  // none: no last update
  };
  // The recorded `result` does not decide the outcome; `to` against the running 0.2.0 does. A
  // target of 0.3.0 was not reached, so "ok" turns into "failed"; 0.2.0 and 0.1.5 are reached, so
  // "pending" or no result at all turns into "ok". A missing `at`, a repeated `to` or text that
  // isn't JSON gives no last update.
  const std::vector<Row> rows = {
      {R"({"from":"0.1.0","to":"0.3.0","at":"2026-01-01 08:00:00","result":"ok"})", "failed"},
      {R"({"from":"0.1.0","to":"0.2.0","at":"2026-01-01 08:00:00","result":"pending"})", "ok"},
      {R"( {"from":"0.1.0","to":"0.1.5","at":"t"} )", "ok"},
      {R"({"from":"0.1.0","to":"0.3.0"})", std::nullopt},
      {R"({"from":"0.1.0","to":"0.3.0","to":"0.3.0","at":"t"})", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.value_or("(no file)"));
    StateFixture f;
    // The file has to be in place before `make`, as the state reads it at the start.
    if (row.file) f.tmp.write("data/updates/last.json", *row.file);
    const auto last = f.make()->status().last_update;
    // Comparing optionals lets one line cover both kinds of row: no last update equals an expected
    // none.
    EXPECT_EQ(last ? std::optional(last->result) : std::nullopt, row.result);
    EXPECT_EQ(fs::exists(f.tmp.data_dir() / "updates"), row.file.has_value())
        << "nothing is created";
  }
}

TEST(UpdateCheck, AnInstalledProgramCanApply) {
  StateFixture f;
  // Only the root is made canonical, because `fs::canonical` needs an existing path and the
  // folders below it are written afterwards. The path handed to the state is then free of links in
  // the temporary root.
  const fs::path install = fs::canonical(f.tmp.root()) / "opt" / "halvane";
  f.tmp.write("opt/halvane/halvane-bin", "x");
  // An empty marker is enough: what counts is that it lies beside the program.
  f.tmp.write("opt/halvane/.halvane-install", "");
  const auto status = f.make(install / "halvane-bin")->status();
  EXPECT_TRUE(status.can_apply);
  EXPECT_EQ(status.blocker, std::nullopt);
}

// --- the loop -------------------------------------------------------------

TEST(UpdateCheckLoop, FirstAfterAMinuteThenSixHoursAfterEachCheckEnded) {
  StateFixture f;
  // The timer runs on the fixture's clock, so time the fetch spends by advancing that clock also
  // shows in the waits measured below.
  halvane_test::VirtualWaitTimer timer{f.clock};
  std::atomic<int> calls{0};
  std::vector<std::string> versions = {"0.2.0", "0.3.0"};
  const auto state = f.make(fs::path("/x/halvane-bin"), [&]() -> quarn_core::Async<quarn_core::Result<update::ReleaseManifest>> {
    // The number of the call picks the outcome: 0 finds the running version, 1 finds a newer one,
    // and 2 or later fails before the vector could be indexed past its end.
    const int n = calls++;
    // Each check takes 7 s of the clock.
    f.clock.advance(7s);
    if (n >= 2) co_return quarn_core::fail("连不上");
    update::ReleaseManifest m;
    m.version = versions[static_cast<std::size_t>(n)];
    co_return m;
  });
  // Capturing starts before the loop is spawned, so no message of an early check can be missed.
  halvane_test::LogCapture log(halvane::logging::logger("halvane::update"));
  asio::io_context ioc;
  // Keeps `ioc.run()` from returning while the context has nothing queued, which could otherwise
  // end the thread between two waits.
  auto work = asio::make_work_guard(ioc);
  const quarn_core::Task task = quarn_core::Task::spawn(ioc.get_executor(), update::check_loop(state, timer));
  std::thread thread([&] { ioc.run(); });

  // The loop runs on the other thread, so its first wait may not have begun yet; `pending()` is
  // dereferenced only once it holds a value.
  ASSERT_TRUE(halvane_test::eventually([&] { return timer.pending().has_value(); }));
  EXPECT_EQ(*timer.pending() - f.clock.monotonic(), 60s);
  EXPECT_EQ(calls, 0);
  for (int round = 0; round < 3; ++round) {
    // The count is taken before the clock moves. Without it, the wait that is just ending could be
    // mistaken for the next one, and the checks below would run too early.
    const auto begun = timer.waits_begun();
    // Rounds up to whole milliseconds, since rounding down could stop the clock just short of the
    // deadline and leave the loop waiting.
    timer.advance(std::chrono::ceil<std::chrono::milliseconds>(*timer.pending() - f.clock.monotonic()));
    ASSERT_TRUE(halvane_test::eventually([&] { return timer.waits_begun() > begun && timer.pending(); }));
    EXPECT_EQ(calls, round + 1);
    // The fetch itself moves the clock by 7 s, so an interval counted from the check's start would
    // show 21'593 s here. The third round shows that a failed check is followed by the same wait.
    EXPECT_EQ(*timer.pending() - f.clock.monotonic(), 21'600s) << "counted from the check's end";
  }
  // The loop is stopped and the work guard dropped before the join; with the guard still held,
  // `run()` would not return and the join would hang.
  task.abort();
  work.reset();
  thread.join();
  // The whole list is compared, so an extra message fails as well: three checks leave two lines.
  EXPECT_EQ(log.messages(spdlog::level::info),
            (std::vector<std::string>{"有新版 0.3.0（现在 0.2.0）", "检查新版失败：连不上"}))
      << "a check finding the running version logs nothing";
}

// --- the endpoints --------------------------------------------------------

struct ServedState : StateFixture {
  std::shared_ptr<halvane::AppState> app;
  // Declared last, so it is destroyed first: the server goes before the app it serves, and the
  // clock and the release server in the base outlive both.
  std::unique_ptr<halvane_test::TestServer> http;

  ServedState() {
    app = halvane_test::make_app_state(tmp, {.clock = &clock});
    // The state made by the fixture takes its place in the app before the router is built and the
    // server starts, so no request can meet another one.
    app->update = make();
    http = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(app));
  }
  // Opens a new client for each call, so several threads can call at once without sharing a
  // connection.
  halvane_test::HttpReply call(std::string_view method, std::string_view target,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::string_view body = {}) {
    halvane_test::TestClient client(http->port());
    // Read before `headers` is moved away. Passing any header turns this off, so the callers that
    // pass some name the `Host` themselves.
    const bool own_host = headers.empty();
    return client.request(method, target, std::move(headers), body, own_host);
  }
};

TEST(UpdateEndpoints, AnyCallerGetsTheViewAndTheCheckReadsNoInput) {
  ServedState s;
  s.server.publish(halvane_test::manifest_json("0.3.0"));
  auto r = s.call("GET", "/api/update");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"current":"0.2.0","platform":")")) << r.body;
  // The manifest is published but the view still shows no version: reading the view starts no
  // fetch.
  EXPECT_NE(r.body.find(R"("latest":null,)"), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"("last_update":null,"local":true})")) << r.body;

  // A body and a query change nothing.
  r = s.call("POST", "/api/update/check?force=1&x", {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
             "{not json");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("latest":"0.3.0","available":true,)"), std::string::npos) << r.body;
  // The manifest and its signature, both asked for by the POST; the GET before it added nothing.
  EXPECT_EQ(s.server.gateway.request_count(), 2u);

  // A remote caller over loopback sees the same, not local.
  const auto local = s.call("GET", "/api/update");
  // Both calls come over the same loopback; the `Host` header alone makes this one remote.
  const auto remote = s.call("GET", "/api/update", {{"Host", "192.168.1.20:8620"}});
  ASSERT_EQ(remote.status, 200u) << remote.body;
  EXPECT_TRUE(remote.body.ends_with(R"("local":false})")) << remote.body;
  // Cuts `false}` (6 characters) from one body and `true}` (5) from the other, so everything up to
  // the value of `local` must match byte for byte.
  EXPECT_EQ(remote.body.substr(0, remote.body.size() - 6), local.body.substr(0, local.body.size() - 5));
}

// The check route answers anyone who reaches the server: callers at once
// share one fetch, and within a minute of a check's end none fetches again.
TEST(UpdateEndpoints, ManyChecksCostOneFetchAndAMinuteMustPass) {
  ServedState s;
  s.server.publish(halvane_test::manifest_json("0.3.0"));
  // The body is the same as the published one, so the signature already being served still fits;
  // only the timing differs. The 200 ms hold the fetch open while the callers arrive.
  ScriptedReply slow = ScriptedReply::json(halvane_test::manifest_json("0.3.0"));
  slow.delay_before_head = 200ms;
  s.server.gateway.set_default("/latest.json", slow);
  constexpr int kCallers = 20;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  // `remote` is worked out as each thread is created, which makes every second caller remote.
  // Reading `i` inside the thread would race with the loop's increment.
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, remote = i % 2 == 1] {
      std::vector<std::pair<std::string, std::string>> headers;
      if (remote) headers.emplace_back("Host", "192.168.1.20:8620");
      const auto r = s.call("POST", "/api/update/check", std::move(headers));
      if (r.status == 200u && r.body.find(R"("latest":"0.3.0")") != std::string::npos) ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, kCallers) << "each waited for the shared check";
  EXPECT_EQ(s.server.gateway.request_count(), 2u) << "the manifest and its signature, once";

  // The clock has stood still since the shared check ended, so 59 s is the exact distance. The
  // call is still answered with 200, just without a fetch; one more second makes 60 and the next
  // call fetches, taking the count from 2 to 4.
  s.clock.advance(59s);
  EXPECT_EQ(s.call("POST", "/api/update/check").status, 200u);
  EXPECT_EQ(s.server.gateway.request_count(), 2u);
  s.clock.advance(1s);
  EXPECT_EQ(s.call("POST", "/api/update/check").status, 200u);
  EXPECT_EQ(s.server.gateway.request_count(), 4u);
}

TEST(UpdateEndpoints, NoCheckRunsWhileAnInstallIsUnderWay) {
  ServedState s;
  s.server.publish(halvane_test::manifest_json("0.3.0"));
  // Set by hand in place of a real install. The release server would answer, so the count of 0
  // below shows that the check never started.
  s.app->update->busy = true;
  const auto r = s.call("POST", "/api/update/check");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(s.server.gateway.request_count(), 0u);
  EXPECT_NE(r.body.find(R"("latest":null,)"), std::string::npos) << r.body;
  // A check that was skipped leaves no time behind, so it does not pass for one that ran.
  EXPECT_NE(r.body.find(R"("checked_at_ms":null,)"), std::string::npos) << r.body;
}

TEST(UpdateEndpoints, ACheckWhoseRequesterLeavesRunsToItsEnd) {
  ServedState s;
  s.server.publish(halvane_test::manifest_json("0.3.0"));
  ScriptedReply slow = ScriptedReply::json(halvane_test::manifest_json("0.3.0"));
  slow.delay_before_head = 300ms;
  s.server.gateway.set_default("/latest.json", slow);
  {
    // The connection lives only in this block. Leaving it closes the socket while the manifest is
    // held back for 300 ms, so the requester is gone before the check can finish.
    halvane_test::RawConn conn(s.http->port());
    ASSERT_TRUE(conn.send("POST /api/update/check HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 0\r\n\r\n"));
    // One request means the manifest has been asked for and the signature has not, so the check is
    // midway when the caller leaves.
    ASSERT_TRUE(halvane_test::eventually([&] { return s.server.gateway.request_count() == 1; }));
    EXPECT_TRUE(s.app->update->status().checking);
  }
  // Watches the state directly rather than calling the endpoint, since another request could start
  // or join a check and hide the loss of the first.
  ASSERT_TRUE(halvane_test::eventually([&] { return s.app->update->status().checked_at_ms.has_value(); }));
  const auto after = s.app->update->status();
  EXPECT_FALSE(after.checking);
  EXPECT_EQ(after.latest, "0.3.0");
}

}  // namespace
