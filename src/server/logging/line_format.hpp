#pragma once
// The one text form of a log event, shared by standard error and the daily
// file: "2025-03-01T08:15:30.123456Z  INFO halvane::runtime: message k=v\n".
// Fields travel in the message text as " name=value"; no colour, thread or
// source location is ever written. Nothing opens spans, so no span part exists.
// Every event is one line whatever its values hold: the message's control
// characters are written escaped, so a line feed in a peer's name, a path or
// a program's output can never start a line of its own.

#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

namespace halvane::logging {

// The level in capitals, right-aligned in five characters (" INFO").
[[nodiscard]] std::string_view level_label(spdlog::level::level_enum level);

// `text` with every control character written as an escape: "\n", "\r" and
// "\t" for the usual three, "\xHH" for other bytes below 0x20 and for DEL,
// a backslash, "u" and four hexadecimal digits for the C1 controls and the
// two Unicode line separators. Every other byte, invalid UTF-8 included,
// stays as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);
void append_escaped(std::string_view text, spdlog::memory_buf_t& out);

// Appends the event's line, line feed included. Keeps no state, so any number
// of threads may format at once.
void format_line(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out);

}  // namespace halvane::logging
