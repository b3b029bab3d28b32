#pragma once
// Names of the daily log files: "quarn-2026-12-17.log" for the local date.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace halvane::logging {

inline constexpr std::string_view kLogFilePrefix = "quarn-";
inline constexpr std::string_view kLogFileSuffix = ".log";

// "%Y-%m-%d" of a local time.
[[nodiscard]] std::string log_date(const quarn_core::LocalTime& t);
[[nodiscard]] std::string log_file_name(std::string_view date);

// Days since 1970-01-01 of a local time's calendar date.
[[nodiscard]] std::int64_t day_number(const quarn_core::LocalTime& t);

// The day number of a file name "quarn-YYYY-MM-DD.log" whose middle is a whole,
// real calendar date; nothing for any other name.
[[nodiscard]] std::optional<std::int64_t> dated_log_day(std::string_view file_name);

// Whether a name has the daily-file shape "quarn-….log", dated or not.
[[nodiscard]] bool is_log_file_name(std::string_view file_name);

}  // namespace halvane::logging
