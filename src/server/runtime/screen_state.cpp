#include "server/runtime/screen_state.hpp"

#include <string>

namespace halvane::runtime {

void remove_screen_state(CollectRuntime& runtime, std::string_view screen_id) {
  runtime.realtime.lock()->remove_screen(screen_id);
  runtime.subscriptions.lock()->erase(std::string(screen_id));
}

}  // namespace halvane::runtime
