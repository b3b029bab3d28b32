#pragma once
// A collection pass over every screen of the project, as the edits that need
// fresh values and the collection loop's tick run it.

#include <memory>
#include <vector>

#include "core/screen/screen.hpp"
#include "server/http/async.hpp"

namespace halvane::runtime {

struct CollectRuntime;

// The screens as they are on disk now, decoded only where a file changed, as
// the runtime's shared screen set (rebuilt only when a screen changed): a
// screen that does not load is left out with a warning, one deleted since the
// listing silently; null when the listing fails. Blocking.
[[nodiscard]] std::shared_ptr<const std::vector<quarn_core::screen::Screen>> load_screen_set(
    CollectRuntime& runtime);

// An explicit pass: every tag the screens show is read now. The caller waits
// for the whole pass; nothing is reported.
quarn_core::Async<void> collect_now(CollectRuntime& runtime);

// The loop's tick: only what is due, watched or always collected.
quarn_core::Async<void> poll_screens(CollectRuntime& runtime);

}  // namespace halvane::runtime
