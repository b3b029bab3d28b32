// The system clock's two wall readings describe the same instant in their units.

#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SystemClock, NanosecondReadingFallsBetweenMillisecondReadings) {
  const quarn_core::Clock& clock = quarn_core::system_clock();
  const std::int64_t before_ms = clock.now_ms();
  const std::int64_t ns = clock.now_ns();
  const std::int64_t after_ms = clock.now_ms();
  EXPECT_GE(ns / 1'000'000, before_ms);
  EXPECT_LE(ns / 1'000'000, after_ms);
}

}  // namespace
