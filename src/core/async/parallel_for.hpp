#pragma once
// A loop over `count` items shared with a few blocking-pool threads once it is
// long enough to pay for them. The calling thread takes items too, so the call
// ends even when no pool thread comes free, and a helper starting late finds
// nothing left. Blocking: returns when every item has run. Call it from a
// blocking-pool job or a plain thread, never from an event loop.

#include <cstddef>
#include <functional>

namespace quarn_core {

// Below this many items the loop runs on the calling thread alone.
inline constexpr std::size_t kSpreadFrom = 32;
// At most this many pool threads join in.
inline constexpr std::size_t kSpreadHelpers = 3;

// Runs work(0) … work(count - 1), each exactly once, in no fixed order.
void for_each_spread(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace quarn_core
