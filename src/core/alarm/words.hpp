#pragma once
// Enumerations of alarm rules, with their words in declared order.

#include <cstdint>
#include <type_traits>

#include "core/record/words.hpp"

namespace quarn_core::alarm {

enum class AlarmSeverity : std::uint8_t { low, medium, high, critical };
enum class AlarmCondition : std::uint8_t { high, low, equal, not_equal };

constexpr auto word_table(std::type_identity<AlarmSeverity>) {
  return record::words<AlarmSeverity>("low", "medium", "high", "critical");
}
constexpr auto word_table(std::type_identity<AlarmCondition>) {
  return record::words<AlarmCondition>("high", "low", "equal", "not_equal");
}

}  // namespace quarn_core::alarm
