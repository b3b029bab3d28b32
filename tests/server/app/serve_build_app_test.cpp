// The application state as the start-up leaves it: one set of shared
// handles, the settings in force, the restored plans and the wake-up watch
// without a receiver.

#include "server/app/build_app.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "agent/harness/run_registry.hpp"
#include "core/async/async_semaphore.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/plans/plan_store.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(BuildApp, StateSharesOneRuntimeAndHoldsWhatStartUpLoaded) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  const std::int64_t now = clock.now_ms();
  tmp.write("data/pending-plans/a.json",
            "{\"id\":\"plan-a\",\"action_label\":\"delete_tag\",\"created_at_ms\":" +
                std::to_string(now - 1000) +
                ",\"action\":{\"kind\":\"delete_tag\",\"name\":\"T\"}}");
  tmp.write("data/project/collect.json", "{}");
  const auto bound = *quarn_core::net::SocketAddress::parse("127.0.0.1:41234");

  halvane::runtime::AppSetup setup;
  setup.clock = &clock;
  auto app = halvane::runtime::build_app(tmp.data_dir(), bound, "console", setup, {});
  ASSERT_TRUE(app) << app.error().joined();
  ASSERT_NE(app->state, nullptr);
  const halvane::AppState& s = *app->state;

  EXPECT_EQ(s.data_dir, tmp.data_dir());
  EXPECT_EQ(s.run_mode, "console");
  EXPECT_EQ(s.bound_addr->get(), bound);
  EXPECT_EQ(s.started_at, clock.monotonic());
  EXPECT_EQ(s.runtime.shared(), app->runtime);
  EXPECT_EQ(s.shared_data_dir.shared(), app->runtime->data_dir) << "one shared path for both";
  EXPECT_EQ(app->runtime->collect_path, tmp.data_dir() / "project" / "collect.json");
  EXPECT_EQ(*app->runtime->config.read(), halvane::runtime::CollectConfig{});
  EXPECT_EQ(app->runtime->wake.generation(), 0u);
  EXPECT_EQ(app->runtime->wake.receiver_count(), 0u);
  // One host, empty at start, shared with the runtime.
  EXPECT_EQ(s.plugins.shared(), app->runtime->plugins);
  EXPECT_TRUE(s.plugins->records().enabled_drivers().empty());
  EXPECT_EQ(s.snapshot_permits->available(), 2u);
  EXPECT_TRUE(s.project_lock->try_lock());
  EXPECT_FALSE(s.agent->runs->is_running("any"));
  EXPECT_EQ(s.plans->dir(), tmp.data_dir() / "pending-plans");
  EXPECT_TRUE(s.plans->snapshot().contains("plan-a"));

  // Complete: no part can be left out (nor be null), so handlers never check one.
  static_assert(!std::is_default_constructible_v<halvane::AppParts>);
  EXPECT_EQ(s.screen_summaries.shared(), app->runtime->screen_cache) << "one summary cache";
  // The service holds the state too, so it lives as long as any request.
  EXPECT_GT(app->state.use_count(), 1);
}

}  // namespace
