#pragma once
// Codex keeps its servers in TOML tables; its file is edited so that every
// byte but the entry's table stays exactly as the user wrote it, line ends
// included. Table headers are found by a TOML reader, so a line inside a
// multi-line string or array is never taken for one; text the reader cannot
// read is judged line by line. Only table headers are recognised: an entry
// written as a dotted key or an inline table is neither removed nor replaced.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/assistants/entry.hpp"

namespace halvane::assistants {

// The name of a `[name]` header line (trimmed, unquoted as written), which
// only white space or a `#` comment may follow; `[[…]]` is never a header.
[[nodiscard]] std::optional<std::string> toml_table_name(std::string_view line);

// The text without the entry's table (`mcp_servers.halvane`, `."halvane"` or
// `.'halvane'`), its sub-tables and every line up to the next other header,
// wherever they stand; then, unless removing, one empty line and the table
// `[mcp_servers."halvane"]` with its `url`. Kept lines keep their bytes and
// line ends; trailing blank lines are dropped; added lines, and the end of a
// last line that had none, take the first line's end (CRLF or LF); an empty
// result stays empty.
[[nodiscard]] std::string upsert_codex_toml(std::string_view text, std::string_view url, bool remove);

// The entry of the file: the last `url = "…"` (or '…') line inside the
// table wins, read up to the next quote with no escape decoded. Any problem
// with the file reads as no entry. Blocking.
[[nodiscard]] McpEntryState toml_entry_state(const std::filesystem::path& path,
                                             std::string_view server_url);

}  // namespace halvane::assistants
