#pragma once
// One collection pass over the channels in force: which tags are due, their
// reads, the calculated and system tags, one live snapshot per screen and the
// hand-over to the recorder. A pass whose collection settings were replaced
// while it ran is thrown away and run again, at most three passes per call.

#include <span>
#include <vector>

#include "collect/realtime/screen_live.hpp"
#include "core/screen/screen.hpp"
#include "server/http/async.hpp"
#include "server/runtime/channel_status.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// One snapshot per screen, in order; never fails: a failing source shows in
// the values, qualities and communication texts. `scheduled` is true for the
// loop's tick, which respects poll intervals, back-offs and open screens;
// an explicit collect reads every tag the screens show. `screens` must
// outlive the awaited call.
[[nodiscard]] quarn_core::Async<std::vector<quarn_collect::realtime::ScreenLive>> collect_once(
    CollectRuntime& runtime, std::span<const quarn_core::screen::Screen> screens, bool scheduled);

// The communication status every snapshot of a channel pass shows, from the
// channel list in configuration order; its counts are left at 0.
[[nodiscard]] quarn_collect::realtime::CommStatus channels_comm_status(
    std::span<const ChannelStatus> channels);

}  // namespace halvane::runtime
