/*
 * Converts between a server URL and an assistant's JSON entry, in both directions, without
 * touching any file. A writer gets the entry for its style from mcp_entry_json. A reader passes an
 * existing entry to configured_url_of, then hands the result to entry_state, which compares it
 * with the server's URL through urls_equal.
 */
#include "server/assistants/entry.hpp"

#include <array>

#include "core/text/white_space.hpp"

namespace halvane::assistants {

namespace json = quarn_core::json;

json::Value mcp_entry_json(McpEntryStyle style, std::string_view url) {
  switch (style) {
    case McpEntryStyle::TypeUrl:
      return json::Object{{"type", "http"}, {"url", url}};
    case McpEntryStyle::TransportUrl:
      return json::Object{{"transport", "http"}, {"url", url}};
    case McpEntryStyle::Url:
      return json::Object{{"url", url}};
    case McpEntryStyle::HttpUrl:
      return json::Object{{"httpUrl", url}};
    case McpEntryStyle::ServerUrl:
      return json::Object{{"serverUrl", url}};
  }
  // Reached only by a style value outside the enumerators, which then gets the plain `url` shape.
  return json::Object{{"url", url}};
}

std::optional<std::string> configured_url_of(const json::Object& entry, McpEntryStyle style) {
  static constexpr std::array<std::string_view, 3> kDefaultKeys = {"url", "httpUrl", "serverUrl"};
  static constexpr std::array<std::string_view, 2> kHttpKeys = {"httpUrl", "url"};
  static constexpr std::array<std::string_view, 2> kServerKeys = {"serverUrl", "url"};
  const auto first_string = [&](const auto& keys) -> std::optional<std::string> {
    for (const auto key : keys)
      if (const auto* v = entry.find(key); v && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  switch (style) {
    case McpEntryStyle::HttpUrl:
      return first_string(kHttpKeys);
    case McpEntryStyle::ServerUrl:
      return first_string(kServerKeys);
    default:
      return first_string(kDefaultKeys);
  }
}

bool urls_equal(std::string_view a, std::string_view b) {
  const auto normal = [](std::string_view s) {
    s = quarn_core::text::trim(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return normal(a) == normal(b);
}

McpEntryState entry_state(bool installed, std::optional<std::string> url,
                          std::string_view server_url) {
  McpEntryState state;
  state.installed = installed;
  // The comparison must stay ahead of the move below, which empties `url` of its text.
  state.points_here = url && urls_equal(*url, server_url);
  state.configured_url = std::move(url);
  return state;
}

}  // namespace halvane::assistants
