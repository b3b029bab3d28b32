#pragma once
// The collection loop: one tick per poll interval and at once when woken.

#include <memory>

#include "server/http/async.hpp"
#include "server/runtime/wake_watch.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// Runs until its task is aborted. Collection is not built yet: the loop has
// nothing to do and ends at once.
quarn_core::Async<void> collect_loop(std::shared_ptr<CollectRuntime> runtime, WakeReceiver wake);

}  // namespace halvane::runtime
