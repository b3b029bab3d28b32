#pragma once
// The time label of one gateway sample.

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json/value.hpp"

namespace quarn_collect::ulto {

// Epoch numbers (seconds, or milliseconds above 1e12) become local "%H:%M:%S";
// texts give their hh:mm:ss part, or themselves when they have none. Nothing
// for non-positive or out-of-range instants, blank texts and other kinds.
[[nodiscard]] std::optional<std::string> ulto_timestamp(const quarn_core::json::Value& v);

// Local "%H:%M:%S" of an instant in epoch milliseconds; nothing when the
// instant lies outside the calendar range kept (years -262143 to 262142).
[[nodiscard]] std::optional<std::string> local_clock_text(std::int64_t epoch_ms);

// "%H:%M:%S" of a broken-down local time.
[[nodiscard]] std::string local_clock_text(const quarn_core::LocalTime& t);

}  // namespace quarn_collect::ulto
