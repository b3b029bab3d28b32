#include "server/update/check_loop.hpp"

namespace halvane::update {

http::Async<void> check_loop() { co_return; }

}  // namespace halvane::update
