#include "server/runtime/screen_state.hpp"

#include <optional>

namespace halvane::runtime {

void remove_screen_state(CollectRuntime& runtime, std::string_view screen_id) {
  runtime.realtime.lock()->remove_screen(screen_id);
  {
    const auto texts = runtime.live_texts.lock();
    if (const auto it = texts->find(screen_id); it != texts->end()) texts->erase(it);
  }
  // Dropped outside the lock: the sessions of the screen see their channel
  // end and release their counts themselves.
  std::optional<LiveSender> sender;
  {
    auto live = runtime.live.lock();
    const auto it = live->find(screen_id);
    if (it == live->end()) return;
    sender.emplace(std::move(it->second));
    live->erase(it);
  }
}

}  // namespace halvane::runtime
