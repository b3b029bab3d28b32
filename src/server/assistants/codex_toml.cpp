#include "server/assistants/codex_toml.hpp"

#include <toml++/toml.h>

#include <set>
#include <vector>

#include "core/text/white_space.hpp"
#include "server/os/read_file.hpp"
#include "server/text/toml_guard.hpp"

namespace halvane::assistants {

namespace {

using quarn_core::text::trim;

constexpr std::string_view kSpellings[] = {"mcp_servers.halvane", "mcp_servers.\"halvane\"",
                                           "mcp_servers.'halvane'"};

bool is_entry_table(std::string_view name) {
  for (const auto s : kSpellings)
    if (name == s) return true;
  return false;
}

bool is_entry_sub_table(std::string_view name) {
  for (const auto s : kSpellings)
    if (name.size() > s.size() && name.starts_with(s) && name[s.size()] == '.') return true;
  return false;
}

// One line as written: `text` without its line end, `end` the line end
// itself ("\n", "\r\n", or empty for a last line without one).
struct Line {
  std::string_view text;
  std::string_view end;
};

// Lines split at line feeds, each keeping its own end; no empty line after a
// final line feed.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    std::size_t cut = end;
    if (cut > start && text[cut - 1] == '\r') --cut;
    lines.push_back({text.substr(start, cut - start), text.substr(cut, end + 1 - cut)});
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> header_name(const Line& line) { return toml_table_name(line.text); }

// Where the text's tables begin, as a TOML reader sees it: the numbers (from
// 1) of the lines that open a table with a `[…]` header. A line inside a
// multi-line string or array is never one. None when the text is not TOML
// that toml++ reads (the caller then judges each line alone).
std::optional<std::set<std::size_t>> header_lines(std::string_view text,
                                                  const std::vector<Line>& lines) {
  if (text::toml_reader_trap(text)) return std::nullopt;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::set<std::size_t> out;
  // A header puts the table's beginning at its "[", the first thing on its
  // line; implicit parents share it, dotted keys and inline tables begin at
  // a key or a "{".
  const auto note = [&](const toml::table& t) {
    if (t.is_inline()) return;
    const auto& at = t.source().begin;
    if (at.line == 0 || at.line > lines.size()) return;
    const std::string_view line = lines[at.line - 1].text;
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || first + 1 != at.column || line[first] != '[') return;
    out.insert(at.line);
  };
  const auto walk = [&](const auto& self, const toml::table& t) -> void {
    for (const auto& [key, node] : t) {
      if (const toml::table* sub = node.as_table()) {
        note(*sub);
        self(self, *sub);
      } else if (const toml::array* list = node.as_array()) {
        for (const toml::node& item : *list)
          if (const toml::table* element = item.as_table()) {
            note(*element);
            self(self, *element);
          }
      }
    }
  };
  walk(walk, root);
  return out;
}

// The name of the line's header when it is one: by the reader's positions,
// or for text it cannot read by the line alone.
std::optional<std::string> header_at(const std::vector<Line>& lines,
                                     const std::optional<std::set<std::size_t>>& headers,
                                     std::size_t index) {
  if (headers && !headers->contains(index + 1)) return std::nullopt;
  return header_name(lines[index]);
}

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
  if (!rest.starts_with('=')) return std::nullopt;
  rest = trim(rest.substr(1));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  const char quote = rest.front();
  rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find(quote)));
}

}  // namespace

std::optional<std::string> toml_table_name(std::string_view line) {
  line = trim(line);
  if (!line.starts_with('[') || line.starts_with("[[")) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto after = trim(line.substr(close + 1));
  if (!after.empty() && !after.starts_with('#')) return std::nullopt;
  return std::string(trim(line.substr(1, close - 1)));
}

std::string upsert_codex_toml(std::string_view text, std::string_view url, bool remove) {
  const std::vector<Line> lines = split_lines(text);
  const auto headers = header_lines(text, lines);
  std::vector<Line> kept;
  bool skipping = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = header_at(lines, headers, i)) {
      skipping = is_entry_table(*name) || is_entry_sub_table(*name);
      if (skipping) continue;
    } else if (skipping) {
      continue;
    }
    kept.push_back(lines[i]);
  }
  while (!kept.empty() && trim(kept.back().text).empty()) kept.pop_back();

  // Lines added take the ending of the file's first line.
  const std::string_view newline = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";
  std::string out;
  for (const Line& line : kept) {
    out.append(line.text);
    out.append(line.end.empty() ? newline : line.end);
  }
  if (!remove) {
    if (!kept.empty()) out.append(newline);
    out.append("[mcp_servers.\"halvane\"]");
    out.append(newline);
    out.append("url = \"");
    out.append(escaped(url));
    out.append("\"");
    out.append(newline);
  }
  return out;
}

McpEntryState toml_entry_state(const std::filesystem::path& path, std::string_view server_url) {
  const auto text = os::read_file(path);
  if (!text) return {};
  const std::vector<Line> lines = split_lines(*text);
  const auto headers = header_lines(*text, lines);
  bool inside = false;
  bool installed = false;
  std::optional<std::string> url;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = header_at(lines, headers, i)) {
      inside = is_entry_table(*name);
      installed = installed || inside;
      continue;
    }
    if (inside)
      if (auto found = url_line(lines[i].text)) url = std::move(found);
  }
  return entry_state(installed, std::move(url), server_url);
}

}  // namespace halvane::assistants
