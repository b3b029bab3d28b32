// Blocking work runs on the blocking pool, never on an event loop: while one
// handler waits for a slow file call, health on the same loop still answers.

#include "server/support/router_harness.hpp"
#include "server/support/serve_harness.hpp"

#include "core/async/run_blocking.hpp"
#include "server/routes/app_router.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quarn_core::Async;
using halvane::http::Request;
using halvane::http::Response;

// The slow call: it reports that it has begun, then blocks until released
// (for at most 10 s, so a broken run fails instead of hanging).
struct SlowCall {
  std::promise<void> began;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_progress{false};
};

TEST(BlockingWork, HealthAnswersWhileAHandlerOnTheSameLoopAwaitsASlowCall) {
  halvane_test::TempDir tmp;
  auto slow = std::make_shared<SlowCall>();
  halvane::runtime::ServeSetup setup;
  setup.app.service =
      [slow](std::shared_ptr<const halvane::AppState> state) -> halvane::http::Service {
    auto app = std::make_shared<const halvane::http::Service>(halvane::routes::app_service(state));
    return [app, slow](Request& req) -> Async<Response> {
      if (req.path() != "/slow") co_return co_await (*app)(req);
      co_await quarn_core::run_blocking([&slow = *slow] {
        slow.in_progress = true;
        slow.began.set_value();
        slow.released.wait_for(10s);
        std::this_thread::sleep_for(200ms);
        slow.in_progress = false;
      });
      co_return Response::text(200, "slow done");
    };
  };
  // One loop: both connections are served by the same thread.
  halvane_test::ServeRun run(tmp.data_dir(), std::move(setup), "127.0.0.1:0", 1);
  const std::uint16_t port = run.port();
  ASSERT_NE(port, 0);

  halvane_test::TestClient slow_client(port);
  auto slow_reply =
      std::async(std::launch::async, [&] { return slow_client.request("GET", "/slow"); });
  ASSERT_EQ(slow->began.get_future().wait_for(5s), std::future_status::ready);

  halvane_test::TestClient health_client(port);
  auto health =
      std::async(std::launch::async, [&] { return health_client.request("GET", "/api/health"); });
  const bool answered = health.wait_for(5s) == std::future_status::ready;
  const bool slow_still_running = slow->in_progress;
  slow->release.set_value();
  ASSERT_TRUE(answered) << "health waited for the blocking call";
  EXPECT_TRUE(slow_still_running) << "health was answered only after the blocking call";
  EXPECT_EQ(health.get().status, 200u);

  const auto r = slow_reply.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "slow done");
}

}  // namespace
