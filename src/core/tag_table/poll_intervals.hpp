#pragma once
// The poll periods a tag may ask for, in milliseconds, and the member that
// shows them to the console and the assistants.

#include <array>
#include <cstdint>
#include <utility>

#include "core/json/value.hpp"

namespace quarn_core::tag_table {

inline constexpr std::array<std::uint64_t, 6> kAllowedPollIntervalsMs{100,  500,  1000,
                                                                      2000, 5000, 10000};

// "allowed_poll_intervals_ms": the six periods in order, into an open object
// (compact text or a JSON tree alike).
template <class Sink>
void write_allowed_poll_intervals_member(Sink& sink) {
  sink.key("allowed_poll_intervals_ms");
  sink.begin_array();
  for (const std::uint64_t ms : kAllowedPollIntervalsMs) sink.value(ms);
  sink.end_array();
}

// The same periods as a JSON array.
[[nodiscard]] inline json::Value allowed_poll_intervals_value() {
  json::Array a;
  for (const std::uint64_t ms : kAllowedPollIntervalsMs) a.emplace_back(ms);
  return json::Value(std::move(a));
}

}  // namespace quarn_core::tag_table
