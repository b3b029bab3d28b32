/*
 * Checks the text form of the current time against fixed instants in several time zones. A test
 * first sets the process's TZ through a scope object, then formats the time of a clock that always
 * gives the same instant. The order matters, because the local time is worked out from TZ during
 * the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"

namespace {

// A fixed instant, read in the zone TZ names.
class FixedClock final : public quarn_core::Clock {
 public:
  explicit FixedClock(std::int64_t ns) : ns_(ns) {}
  // Drops what is below a millisecond, so the finer digits of a fraction must come from `now_ns`.
  [[nodiscard]] std::int64_t now_ms() const override { return ns_ / 1'000'000; }
  [[nodiscard]] std::int64_t now_ns() const override { return ns_; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override { return {}; }
  [[nodiscard]] quarn_core::LocalTime local_time(std::int64_t epoch_ms) const override {
    return quarn_core::local_time_of(epoch_ms);
  }

 private:
  std::int64_t ns_;
};

// Changes process-wide state, so scopes must not overlap between threads.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied into a string at once, because the `setenv` below may invalidate the pointer from
    // `getenv`.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable instead of
  // restoring a value.
  std::optional<std::string> old_;
};

// 2026-01-04T18:15:07Z, in nanoseconds.
constexpr std::int64_t kBaseNs = 1'767'550'507LL * 1'000'000'000LL;

// The fraction is as long as it needs to be (0, 3, 6 or 9 digits) and the
// offset is always ±HH:MM, UTC included.
TEST(Rfc3339, FractionDigitsAndOffsetPerZone) {
  const struct {
    const char* zone;
    std::int64_t extra_ns;
    const char* text;
  } rows[] = {
      {"Asia/Shanghai", 0, "2026-01-05T02:15:07+08:00"},
      {"Asia/Shanghai", 123'000'000, "2026-01-05T02:15:07.123+08:00"},
      {"Asia/Shanghai", 123'456'000, "2026-01-05T02:15:07.123456+08:00"},
      {"Asia/Shanghai", 123'456'789, "2026-01-05T02:15:07.123456789+08:00"},
      {"Asia/Shanghai", 5'000'000, "2026-01-05T02:15:07.005+08:00"},
      {"America/New_York", 0, "2026-01-04T13:15:07-05:00"},
      {"Asia/Kolkata", 0, "2026-01-04T23:45:07+05:30"},
      {"UTC", 1, "2026-01-04T18:15:07.000000001+00:00"},
  };
  for (const auto& r : rows) {
    ZoneScope zone(r.zone);
    EXPECT_EQ(quarn_core::rfc3339_now(FixedClock(kBaseNs + r.extra_ns)), r.text) << r.zone;
  }
}

// Before 1970 the fraction still counts forward from the whole second.
TEST(Rfc3339, InstantsBeforeTheEpoch) {
  ZoneScope zone("UTC");
  // One millisecond before the epoch is second -1 plus 0.999, not second 0 minus 0.001.
  EXPECT_EQ(quarn_core::rfc3339_now(FixedClock(-1'000'000)), "1969-12-31T23:59:59.999+00:00");
}

}  // namespace
