#pragma once
// Enumerations of history groups, with their words in declared order.

#include <cstdint>
#include <type_traits>

#include "core/record/words.hpp"

namespace quarn_core::history {

enum class HistoryMode : std::uint8_t { on_change, periodic };

constexpr auto word_table(std::type_identity<HistoryMode>) {
  return record::words<HistoryMode>("on_change", "periodic");
}

}  // namespace quarn_core::history
