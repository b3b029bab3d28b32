#pragma once
// The update check that runs beside the server for the life of the process.

#include "server/http/async.hpp"

namespace halvane::update {

// Online updates are not built yet: the check has nothing to do and ends at once.
quarn_core::Async<void> check_loop();

}  // namespace halvane::update
