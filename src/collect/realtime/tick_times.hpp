#pragma once
// The two local times every snapshot build writes: the snapshot's own stamp
// and the shorter label of its tick, used for trend points and for the times
// the build makes up itself.

#include <string>

#include "core/clock.hpp"

namespace quarn_collect::realtime {

struct TickTimes {
  std::string timestamp;  // local "%Y-%m-%d %H:%M:%S"
  std::string label;      // local "%H:%M:%S"
};

// Reads the clock once for each of the two texts, the stamp first.
[[nodiscard]] TickTimes tick_times(const quarn_core::Clock& clock);
// The same written over `out`, whose texts keep their room.
void write_tick_times(const quarn_core::Clock& clock, TickTimes& out);

}  // namespace quarn_collect::realtime
