#include "server/assistants/json_config.hpp"

#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/assistants/catalog.hpp"
#include "server/assistants/private_files.hpp"
#include "server/error_text.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::assistants {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using quarn_core::ErrorKind;

namespace {

// The first index from `i` holding `a` or `b`, the end when none does.
std::size_t find_either(std::string_view text, std::size_t i, char a, char b) {
  while (i < text.size() && text[i] != a && text[i] != b) ++i;
  return i;
}

// Copies the double-quoted string that starts at `text[i]` (its opening
// quote) into `out`, a `\` taking the next character whatever it is; returns
// the index after its closing quote, or the end when it is unterminated.
std::size_t copy_string(std::string_view text, std::size_t i, std::string& out) {
  std::size_t from = i++;
  while (true) {
    // Runs without a quote or a backslash go in one piece: configurations
    // of a megabyte are mostly string bytes.
    const std::size_t at = find_either(text, i, '"', '\\');
    if (at == text.size()) {
      out.append(text.substr(from));
      return text.size();
    }
    if (text[at] == '"') {
      out.append(text.substr(from, at + 1 - from));
      return at + 1;
    }
    i = std::min(at + 2, text.size());
    if (i == text.size()) {
      out.append(text.substr(from));
      return i;
    }
  }
}

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = copy_string(text, i, out);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = find_either(text, i + 2, '\n', '\r');
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // The closing "*/" must begin two characters or more after the "/",
      // so the "*" of the opening never closes it ("/*/").
      const auto close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      const std::size_t next = find_either(text, i + 1, '"', '/');
      out.append(text.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string strip_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = copy_string(text, i, out);
      continue;
    }
    if (c == ',') {
      std::size_t next = i + 1;
      while (next < text.size() && is_json_blank(text[next])) ++next;
      if (next < text.size() && (text[next] == ']' || text[next] == '}')) {
        ++i;  // the comma goes, the blanks after it stay
        continue;
      }
    }
    const std::size_t next = find_either(text, i + 1, '"', ',');
    out.append(text.substr(i, next - i));
    i = next;
  }
  return out;
}

std::string shown(const fs::path& path) { return text::path_text(path); }

// A text that parses as it stands has no comment and no trailing comma (both
// are syntax errors), so stripping would give it back unchanged: the copies
// are made only for a text that needs them.
template <class Read>
auto read_lenient(std::string_view text, Read read) -> decltype(read(text)) {
  if (auto direct = read(text)) return direct;
  const std::string stripped = strip_json_comments(text);
  return read(std::string_view(stripped));
}

json::ReadResult<json::Value> parse_lenient(std::string_view text) {
  return read_lenient(text, [](std::string_view t) { return json::parse(t); });
}

// Walks one value through the reader's own containers, building nothing, so
// the nesting limit of a whole parse holds here too.
json::ReadStatus walk_value(json::Reader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::object) {
    if (auto open = r.begin_object(); !open) return open;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      if (auto inner = walk_value(r); !inner) return inner;
    }
  }
  if (*next == json::Next::array) {
    if (auto open = r.begin_array(); !open) return open;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto inner = walk_value(r); !inner) return inner;
    }
  }
  auto scalar = r.read_scalar(*next);
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  return {};
}

// What a whole parse would give for `mcpServers.<kEntryName>` of a document
// that must be an object, without building the rest: the entry when it is an
// object (repeated keys: the last wins), none for anything else; an error
// when the object is not one JSON value.
json::ReadResult<std::optional<json::Object>> find_servers_entry(std::string_view text) {
  using Found = std::optional<json::Object>;
  json::Reader r(text);
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::object) return Found{};  // no entry, whatever follows
  Found entry;
  if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if ((*key)->view != "mcpServers") {
      if (auto walked = walk_value(r); !walked) return std::unexpected(std::move(walked.error()));
      continue;
    }
    entry.reset();
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != json::Next::object) {
      if (auto walked = walk_value(r); !walked) return std::unexpected(std::move(walked.error()));
      continue;
    }
    if (auto open = r.begin_object(); !open) return std::unexpected(std::move(open.error()));
    while (true) {
      auto name = r.next_key();
      if (!name) return std::unexpected(std::move(name.error()));
      if (!*name) break;
      if ((*name)->view != kEntryName) {
        if (auto walked = walk_value(r); !walked) return std::unexpected(std::move(walked.error()));
        continue;
      }
      auto value = r.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      entry = value->is_object() ? Found(std::move(value->as_object())) : Found{};
    }
  }
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return entry;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The file's text: none for a path that is not a regular file.
quarn_core::Result<std::optional<std::string>> read_text(const fs::path& path) {
  if (!is_regular(path)) return std::optional<std::string>{};
  auto read = os::read_file(path);
  if (read && !quarn_core::text::is_valid_utf8(*read))
    read = std::unexpected(quarn_core::Error("stream did not contain valid UTF-8"));
  auto text = read_config_context(std::move(read), path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The document as an object: `{}` for a missing or blank file.
quarn_core::Result<json::Object> read_document(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || quarn_core::text::trim(**text).empty()) return json::Object{};
  auto parsed = parse_lenient(**text);
  if (!parsed)
    return std::unexpected(parsed.error().to_error().context(
        ErrorKind::invalid_input,
        fmt::format("{} 不是合法 JSON，已放弃修改以保护原配置", shown(path))));
  if (!parsed->is_object())
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("{} 顶层不是 JSON 对象，已放弃修改以保护原配置", shown(path)));
  return std::move(parsed->as_object());
}

// The document as read for the entry states; none on any problem.
std::optional<json::Object> peek_document(const fs::path& path) {
  auto read = os::read_file(path);
  if (!read || quarn_core::text::trim(*read).empty()) return std::nullopt;
  auto parsed = parse_lenient(*read);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

// Backup, then the pretty text with one final line feed, owner-only. The
// document is taken, not copied: it may be a megabyte of other servers.
quarn_core::Result<std::optional<fs::path>> save_document(const fs::path& path,
                                                          json::Object document,
                                                          const quarn_core::Clock& clock) {
  auto backup = backup_config_file(path, clock);
  if (!backup) return std::unexpected(std::move(backup.error()));
  std::string text = json::to_pretty(json::Value(std::move(document)));
  text.push_back('\n');
  if (auto written = write_private_file(path, text); !written)
    return std::unexpected(std::move(written.error()));
  return std::move(*backup);
}

}  // namespace

std::string strip_json_comments(std::string_view text) {
  return strip_trailing_commas(strip_comments(text));
}

quarn_core::Result<std::optional<fs::path>> update_json_config(const fs::path& path,
                                                               std::string_view url,
                                                               McpEntryStyle style, bool remove,
                                                               const quarn_core::Clock& clock) {
  auto document = read_document(path);
  if (!document) return std::unexpected(std::move(document.error()));
  auto* servers = document->find("mcpServers");
  if (!servers) servers = &document->insert_or_assign("mcpServers", json::Object{});
  if (!servers->is_object())
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("{} 中的 mcpServers 不是对象，请手动处理后再重试", shown(path)));
  if (remove) {
    if (!servers->as_object().erase(kEntryName)) return std::optional<fs::path>{};
  } else {
    servers->as_object().insert_or_assign(std::string(kEntryName), mcp_entry_json(style, url));
  }
  return save_document(path, std::move(*document), clock);
}

quarn_core::Result<std::optional<fs::path>> update_opencode_config(const fs::path& path,
                                                                   std::string_view url,
                                                                   bool remove,
                                                                   const quarn_core::Clock& clock) {
  auto document = read_document(path);
  if (!document) return std::unexpected(std::move(document.error()));
  const auto* existing_mcp = document->find("mcp");
  const bool nested = document->contains("providers") ||
                      (existing_mcp && existing_mcp->is_object() && [&] {
                        const auto* s = existing_mcp->as_object().find("servers");
                        return s && s->is_object();
                      }());
  if (!existing_mcp) document->insert_or_assign("mcp", json::Object{});
  json::Value& mcp = *document->find("mcp");
  if (!mcp.is_object())
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("{} 中的 mcp 不是对象，请手动处理后再重试", shown(path)));
  bool took = mcp.as_object().erase(kEntryName);
  if (auto* servers = mcp.as_object().find("servers"); servers && servers->is_object())
    took = servers->as_object().erase(kEntryName) || took;
  if (remove) {
    if (!took) return std::optional<fs::path>{};
  } else if (!nested) {
    mcp.as_object().insert_or_assign(
        std::string(kEntryName), json::Object{{"type", "remote"}, {"url", url}, {"enabled", true}});
  } else {
    auto* servers = mcp.as_object().find("servers");
    if (!servers) servers = &mcp.as_object().insert_or_assign("servers", json::Object{});
    if (!servers->is_object())
      return quarn_core::fail(ErrorKind::invalid_input, "mcp.servers 不是对象");
    servers->as_object().insert_or_assign(std::string(kEntryName),
                                          json::Object{{"type", "remote"}, {"url", url}});
  }
  return save_document(path, std::move(*document), clock);
}

McpEntryState json_entry_state(const fs::path& path, std::string_view server_url,
                               McpEntryStyle style) {
  // The file may be large and only the entry is wanted: it is looked up
  // while reading, the rest is checked but never built.
  const auto read = os::read_file(path);
  if (!read || quarn_core::text::trim(*read).empty()) return {};
  const auto entry = read_lenient(*read, find_servers_entry);
  if (!entry || !*entry) return {};
  return entry_state(true, configured_url_of(**entry, style), server_url);
}

std::optional<std::string> servers_entry_state(const fs::path& path) {
  const auto document = peek_document(path);
  if (!document) return std::nullopt;
  const auto* mcp = document->find("mcp");
  if (!mcp || !mcp->is_object()) return std::nullopt;
  const auto url_of = [](const json::Value& entry) {
    const auto* url = entry.as_object().find("url");
    return url && url->is_string() ? url->as_string() : std::string();
  };
  if (const auto* flat = mcp->as_object().find(kEntryName); flat && flat->is_object())
    return url_of(*flat);
  if (const auto* servers = mcp->as_object().find("servers"); servers && servers->is_object())
    if (const auto* entry = servers->as_object().find(kEntryName); entry && entry->is_object())
      return url_of(*entry);
  return std::nullopt;
}

}  // namespace halvane::assistants
