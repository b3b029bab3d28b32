#pragma once
// One log file per plugin, "<log_dir>/<id>.log", with one previous
// generation "<id>.log.1". Both calls block on file work.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/store/paths.hpp"

namespace quarn_plugins::store {

inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;
inline constexpr std::size_t kLogLineChars = 4000;
inline constexpr std::size_t kLogTailBytes = 262'144;

// Appends "<local time> <text>" as one line, the text cut to its first 4000
// characters with CR and LF turned into spaces, in a single write. A log past
// 2 MiB is first moved to "<id>.log.1". Reports nothing, whatever fails; an
// id that could name another file writes nothing.
void append_log(const PluginPaths& paths, std::string_view id, std::string_view text);

// The last max(n, 1) lines of the last 256 KiB of "<id>.log", oldest first,
// invalid UTF-8 as U+FFFD; empty when the log cannot be read.
[[nodiscard]] std::vector<std::string> tail_log(const PluginPaths& paths, std::string_view id,
                                                std::size_t n);

}  // namespace quarn_plugins::store
