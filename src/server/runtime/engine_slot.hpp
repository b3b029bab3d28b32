#pragma once
// An engine behind its lock that is never missing: it holds the null engine
// from construction until start-up installs the real one, so callers reach
// an engine without checking for none.

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "server/runtime/guarded.hpp"

namespace halvane::runtime {

template <class Engine, std::derived_from<Engine> Null>
class EngineSlot {
 public:
  EngineSlot() : engine_(std::make_unique<Null>()) {}
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  [[nodiscard]] Locked<Engine, std::unique_lock<std::mutex>> lock() {
    std::unique_lock held(mutex_);
    return {*engine_, std::move(held)};
  }

  // The engine when nobody holds it now, else none: for readers on an event
  // loop that would rather answer from an older figure than wait.
  [[nodiscard]] std::optional<Locked<Engine, std::unique_lock<std::mutex>>> try_lock() {
    std::unique_lock held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Locked<Engine, std::unique_lock<std::mutex>>(*engine_, std::move(held));
  }

  // Puts `engine` in place of the current one, which is destroyed under the
  // lock; none puts the null engine back.
  void install(std::unique_ptr<Engine> engine) {
    if (!engine) engine = std::make_unique<Null>();
    const std::lock_guard held(mutex_);
    engine_ = std::move(engine);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace halvane::runtime
