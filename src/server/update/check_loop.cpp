#include "server/update/check_loop.hpp"

namespace halvane::update {

quarn_core::Async<void> check_loop() { co_return; }

}  // namespace halvane::update
