#pragma once
// A collection pass over every screen of the project, as the edits that need
// fresh values and the collection loop's tick run it.

#include "server/http/async.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// An explicit pass: every tag the screens show is read now. The caller waits
// for the whole pass; nothing is reported.
quarn_core::Async<void> collect_now(CollectRuntime& runtime);

// The loop's tick: only what is due, watched or always collected.
quarn_core::Async<void> poll_screens(CollectRuntime& runtime);

}  // namespace halvane::runtime
