#pragma once
// The simulator's state of one screen, kept by the realtime store per screen
// id. Empty until the simulator fills it: the store only holds and drops it.

namespace quarn_collect::sim {

struct ScreenSimState {};

}  // namespace quarn_collect::sim
