/*
 * Repeats check_now for as long as its task lives, and logs what each round found.
 */
#include "server/update/check_loop.hpp"

#include <utility>

#include "server/logging/init.hpp"
#include "server/update/update_state.hpp"

namespace halvane::update {

quarn_core::Async<void> check_loop(std::shared_ptr<UpdateState> state,
                                   const quarn_core::WaitTimer& timer) {
  co_await timer.wait(kFirstCheckDelay);
  for (;;) {
    const UpdateStatus after = co_await check_now(state);
    auto& log = logging::logger("halvane::update");
    // A failure arrives in the returned status and is tested first, so such a round logs no
    // version. The loop goes on and tries again after the usual interval.
    if (after.error) {
      log.info("检查新版失败：{}", *after.error);
    } else if (after.available && after.latest) {
      log.info("有新版 {}（现在 {}）", *after.latest, state->running_version);
    }
    co_await timer.wait(kCheckInterval);
  }
}

quarn_core::Async<void> check_loop(std::shared_ptr<UpdateState> state) {
  return check_loop(std::move(state), quarn_core::steady_wait_timer());
}

}  // namespace halvane::update
