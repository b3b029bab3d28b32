#include "collect/realtime/tick_times.hpp"

#include <fmt/format.h>

#include "collect/ulto/timestamp.hpp"

namespace quarn_collect::realtime {

std::string local_date_time_text(const quarn_core::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

TickTimes tick_times(const quarn_core::Clock& clock) {
  TickTimes out;
  out.timestamp = local_date_time_text(clock.local_now());
  out.label = ulto::local_clock_text(clock.local_now());
  return out;
}

}  // namespace quarn_collect::realtime
