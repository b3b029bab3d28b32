#pragma once
// The commented config.toml that `init-config` writes.

#include <string>
#include <string_view>

#include "server/main/server_config.hpp"

namespace halvane::main {

// Seventeen lines; {listen}, {data_dir}, {log_level} and {log_retention_days}
// are filled in by render_config.
extern const std::string_view CONFIG_TEMPLATE;

// `s` as the inside of a TOML basic string: quote, backslash and control
// characters escaped, everything else as it is.
[[nodiscard]] std::string toml_basic_escape(std::string_view s);

// The template filled with `cfg`: the data directory as text with every "\"
// turned into "/", the log level trimmed, each text value escaped so the file
// reads back whatever the values hold.
[[nodiscard]] std::string render_config(const ServerConfig& cfg);

}  // namespace halvane::main
