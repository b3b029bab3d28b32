#pragma once
// The one text form of a log event, shared by standard error and the daily
// file: "2025-03-01T08:15:30.123456Z  INFO halvane::runtime: message k=v\n".
// Fields travel in the message text as " name=value"; no colour, thread or
// source location is ever written. Nothing opens spans, so no span part exists.

#include <string_view>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

namespace halvane::logging {

// The level in capitals, right-aligned in five characters (" INFO").
[[nodiscard]] std::string_view level_label(spdlog::level::level_enum level);

// Appends the event's line, line feed included. Keeps no state, so any number
// of threads may format at once.
void format_line(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out);

}  // namespace halvane::logging
