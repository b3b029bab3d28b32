/*
 * Finds, writes and removes this server's entry in a TOML configuration, working line by line
 * instead of parsing the whole document. toml_table_name recognises headers, and both
 * upsert_codex_toml and toml_entry_state use it to track whether the current line belongs to the
 * entry. Editing builds a new text and leaves saving to the caller; inspecting reads the file
 * itself and leaves the verdict to entry_state.
 */
#include "server/clients_api/codex_toml.hpp"

#include <vector>

#include "core/text/white_space.hpp"
#include "server/os/read_file.hpp"

namespace halvane::clients_api {

namespace {

using quarn_core::text::trim;

// TOML allows a key to be bare or in either kind of quotes, so these three name the same table.
// Names are compared as text, so a spelling missing here would not be recognised.
constexpr std::string_view kSpellings[] = {"mcp_servers.halvane", "mcp_servers.\"halvane\"",
                                           "mcp_servers.'halvane'"};

bool is_entry_table(std::string_view name) {
  for (const auto s : kSpellings)
    if (name == s) return true;
  return false;
}

bool is_entry_sub_table(std::string_view name) {
  // The dot test keeps neighbours apart: "mcp_servers.halvane.env" belongs to the entry,
  // "mcp_servers.halvane2" does not.
  for (const auto s : kSpellings)
    if (name.size() > s.size() && name.starts_with(s) && name[s.size()] == '.') return true;
  return false;
}

// Lines split at line feeds, a carriage return before one dropped; no empty
// line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views borrow from text, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Escapes a URL for a double-quoted TOML string. Backslashes are doubled before quotes are
// escaped; the other way round, the backslash put before a quote would itself be doubled. For
// example, a"b\c becomes a"b\\c and then a\"b\\c.
std::string escaped(std::string_view url) {
  std::string doubled;
  for (const char c : url) {
    doubled.push_back(c);
    if (c == '\\') doubled.push_back('\\');
  }
  std::string out;
  for (const char c : doubled) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The URL of a `url = "…"` line, none for any other line.
std::optional<std::string> url_line(std::string_view line) {
  line = trim(line);
  if (!line.starts_with("url")) return std::nullopt;
  auto rest = quarn_core::text::trim_start(line.substr(3));
  // Requiring the equals sign straight after the key rejects longer keys: "urls = ..." leaves "s =
  // ..." here and gives none.
  if (!rest.starts_with('=')) return std::nullopt;
  rest = trim(rest.substr(1));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  const char quote = rest.front();
  rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find(quote)));
}

}  // namespace

// Gives the text between the brackets, trimmed but with its quotes kept, as kSpellings expects.
// "[a.b] # note" gives "a.b"; a double-bracket header, or other text after the bracket, gives
// none.
std::optional<std::string> toml_table_name(std::string_view line) {
  line = trim(line);
  if (!line.starts_with('[') || line.starts_with("[[")) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto after = trim(line.substr(close + 1));
  if (!after.empty() && !after.starts_with('#')) return std::nullopt;
  return std::string(trim(line.substr(1, close - 1)));
}

// Drops the existing entry with its sub-tables, then appends a fresh one unless remove is set.
// Other lines keep their order, but each now ends in a plain line feed and blank lines at the end
// go. Because of that trimming, a second run with the same URL gives the same text.
std::string upsert_codex_toml(std::string_view text, std::string_view url, bool remove) {
  std::vector<std::string_view> kept;
  bool skipping = false;
  for (const auto line : split_lines(text)) {
    if (const auto name = toml_table_name(line)) {
      skipping = is_entry_table(*name) || is_entry_sub_table(*name);
      if (skipping) continue;
    } else if (skipping) {
      continue;
    }
    kept.push_back(line);
  }
  while (!kept.empty() && trim(kept.back()).empty()) kept.pop_back();

  std::string out;
  for (const auto line : kept) {
    out.append(line);
    out.push_back('\n');
  }
  if (!remove) {
    // The blank separator is written only when something precedes the entry, so an empty file
    // starts directly with the header.
    if (!kept.empty()) out.push_back('\n');
    out.append("[mcp_servers.\"halvane\"]\nurl = \"");
    out.append(escaped(url));
    out.append("\"\n");
  }
  return out;
}

// An unreadable file gives the default state. Only the entry's own table is searched for a URL: a
// sub-table header turns inside off but leaves installed set. If several URL lines match, the last
// one counts.
McpEntryState toml_entry_state(const std::filesystem::path& path, std::string_view server_url) {
  const auto text = os::read_file(path);
  if (!text) return {};
  bool inside = false;
  bool installed = false;
  std::optional<std::string> url;
  for (const auto line : split_lines(*text)) {
    if (const auto name = toml_table_name(line)) {
      inside = is_entry_table(*name);
      installed = installed || inside;
      continue;
    }
    if (inside)
      if (auto found = url_line(line)) url = std::move(found);
  }
  return entry_state(installed, std::move(url), server_url);
}

}  // namespace halvane::clients_api
