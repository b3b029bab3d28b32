#pragma once
// Polls a condition that another thread or process makes true, up to a limit.

#include <chrono>
#include <functional>
#include <thread>

namespace halvane_test {

// True once `done` holds; false if it still does not after `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace halvane_test
