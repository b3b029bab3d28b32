#pragma once
// A clock that moves only when the test moves it. Local time is the wall time
// shifted by a fixed offset, so results do not depend on the machine's zone.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace halvane_test {

class ManualClock final : public quarn_core::Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 1'767'225'600'000 /* 2026-01-01T00:00:00Z */,
                       long utc_offset_sec = 8 * 3600)
      : now_ms_(start_ms), offset_(utc_offset_sec) {}

  [[nodiscard]] std::int64_t now_ms() const override { return now_ms_.load(); }
  [[nodiscard]] std::int64_t now_ns() const override { return now_ms_.load() * 1'000'000; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load()));
  }
  [[nodiscard]] quarn_core::LocalTime local_time(std::int64_t epoch_ms) const override;

  void set_ms(std::int64_t ms) { now_ms_ = ms; }
  void advance(std::chrono::milliseconds d) {
    now_ms_ += d.count();
    mono_ms_ += d.count();
  }

 private:
  std::atomic<std::int64_t> now_ms_;
  std::atomic<std::int64_t> mono_ms_{1'000'000};
  long offset_;
};

}  // namespace halvane_test
