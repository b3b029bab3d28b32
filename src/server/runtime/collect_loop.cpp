#include "server/runtime/collect_loop.hpp"

namespace halvane::runtime {

quarn_core::Async<void> collect_loop(std::shared_ptr<CollectRuntime> /*runtime*/, WakeReceiver /*wake*/) {
  co_return;
}

}  // namespace halvane::runtime
