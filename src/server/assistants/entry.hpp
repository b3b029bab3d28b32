#pragma once
// The `halvane` entry in an assistant's JSON configuration: the five shapes
// it is written in, the URL an existing one holds and its state.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace halvane::assistants {

enum class McpEntryStyle {
  TypeUrl,       // {"type": "http", "url": …}
  TransportUrl,  // {"transport": "http", "url": …}
  Url,           // {"url": …}
  HttpUrl,       // {"httpUrl": …}
  ServerUrl,     // {"serverUrl": …}
};

struct McpEntryState {
  std::optional<std::string> configured_url;  // none without an entry or without a URL in it
  bool installed = false;
  bool points_here = false;  // configured_url names the server's URL (urls_equal)

  friend bool operator==(const McpEntryState&, const McpEntryState&) = default;
};

// The entry written for `style`.
[[nodiscard]] quarn_core::json::Value mcp_entry_json(McpEntryStyle style, std::string_view url);

// The URL of an existing entry: the first of the style's keys (HttpUrl:
// httpUrl, url; ServerUrl: serverUrl, url; the others: url, httpUrl,
// serverUrl) that holds a string, as stored; a key of another type is passed
// over.
[[nodiscard]] std::optional<std::string> configured_url_of(const quarn_core::json::Object& entry,
                                                           McpEntryStyle style);

// Both trimmed of white space and stripped of every trailing "/", then
// compared byte for byte (the scheme's case counts).
[[nodiscard]] bool urls_equal(std::string_view a, std::string_view b);

// The state of an entry found (or not) with its URL.
[[nodiscard]] McpEntryState entry_state(bool installed, std::optional<std::string> url,
                                        std::string_view server_url);

}  // namespace halvane::assistants
