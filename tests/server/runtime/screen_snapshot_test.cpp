// The screen snapshot read of the runtime: the store's latest snapshot of the
// screen without a pass, and a pass over that screen alone while the store
// holds none.

#include <gtest/gtest.h>

#include "collect/realtime/screen_live.hpp"
#include "core/screen/screen.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_snapshot.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using quarn_collect::realtime::ScreenLive;

quarn_core::screen::Screen screen_of(const char* id) {
  quarn_core::screen::Screen s;
  s.id = id;
  return s;
}

TEST(ScreenSnapshot, ReadsTheStoredSnapshotOfThatScreen) {
  halvane_test::TempDir dir;
  const auto built = halvane_test::make_app_state(dir);
  const halvane::AppState& state = *built;
  ScreenLive stored;
  stored.tick = 12;
  stored.timestamp = "2026-01-01 08:00:00";
  stored.comm.label = "ULTO 实时";
  state.runtime->realtime.lock()->replace_snapshot("line-1", stored);

  const auto line = screen_of("line-1");
  EXPECT_EQ(halvane_test::run_awaitable(halvane::runtime::screen_snapshot(state, line)), stored);
  EXPECT_FALSE(state.runtime->alarms_evaluated) << "no pass ran";
  // The read took a copy: the store still holds its snapshot.
  EXPECT_EQ(state.runtime->realtime.lock()->latest_snapshot("line-1"), stored);

  const auto other = screen_of("line-2");
  const ScreenLive built_now =
      halvane_test::run_awaitable(halvane::runtime::screen_snapshot(state, other));
  EXPECT_EQ(built_now.tick, 1u);
  EXPECT_TRUE(state.runtime->alarms_evaluated) << "a pass ran";
  EXPECT_EQ(state.runtime->realtime.lock()->latest_snapshot("line-2"), built_now);
  EXPECT_EQ(halvane_test::run_awaitable(halvane::runtime::screen_snapshot(state, other)),
            built_now);
}

}  // namespace
