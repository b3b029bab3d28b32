/*
 * Builds the list of assistants shown to the console, together with the set-up text and the MCP
 * address that go into it. client_statuses works in two passes: it first reads the place and MCP
 * entry of each catalogued assistant, then derives skills, update need and launch wording, because
 * the count for a shared skills folder depends on the entries of the other assistants.
 * manual_client_list fills the same structure from the catalogue alone. Both take their prompt
 * from manual_config_text, and mcp_url_from_request can supply the address they are given.
 */
#include "server/assistants/statuses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/json/emitter.hpp"
#include "core/text/white_space.hpp"
#include "server/assistants/catalog.hpp"
#include "server/assistants/codex_toml.hpp"
#include "server/assistants/json_config.hpp"
#include "server/assistants/locations.hpp"
#include "server/text/path_text.hpp"

namespace halvane::assistants {

namespace fs = std::filesystem;
namespace json = quarn_core::json;

namespace {

// What the launch button offers: whether the application can be opened, the button's label and the
// hint that goes with it. Label and hint are filled in even when `can` is false, telling the user
// where to paste instead.
struct Launch {
  bool can = false;
  std::string label;
  std::string hint;
};

Launch launch_of(std::string_view id, std::string_view name, bool detected,
                 const quarn_platform::Environment& env) {
  // Chooses between the two wordings by one test. With a desktop application found, "Codex" gives
  // can = true and "打开 Codex"; otherwise the caller's own label and hint are used with can =
  // false.
  const auto by = [](bool can, std::string_view app, std::string_view hint_yes,
                     std::string label_no, std::string_view hint_no) {
    if (can) return Launch{true, fmt::format("打开 {}", app), std::string(hint_yes)};
    return Launch{false, std::move(label_no), std::string(hint_no)};
  };
  // Here `detected` alone is enough to offer the launch, and the wording is the same whether or
  // not it can be done. The branches below go by the installed application and ignore `detected`.
  if (id == "workbuddy")
    return Launch{detected || find_app_bundle("WorkBuddy", env), "打开 WorkBuddy",
                  "已唤起 WorkBuddy，直接粘贴发送即可（首次接入请先重启并在「MCP 服务管理」找到 "
                  "halvane 点一次「信任」）。"};
  if (id == "codex")
    return by(codex_desktop_installed(env), "Codex", "已唤起 Codex 窗口，直接粘贴发送即可。",
              "切到 Codex 粘贴", "未检测到 Codex 桌面端，请切到你的 Codex 对话框粘贴发送。");
  if (id == "claude")
    return by(find_app_bundle("Claude", env), "Claude", "已唤起 Claude 桌面窗口，直接粘贴发送即可。",
              "切到 Claude Code 粘贴",
              "未检测到 Claude 桌面端，请切到你的 Claude Code 对话框粘贴发送。");
  if (id == "codebuddy")
    return by(client_app_name({"CodeBuddy", "CodeBuddy IDE"}, env).has_value(), "CodeBuddy",
              "已唤起 CodeBuddy 窗口，直接粘贴发送即可。", "切到 CodeBuddy 粘贴",
              "未检测到 CodeBuddy 桌面端，请切到 CodeBuddy 对话框粘贴发送。");
  // Named by the Chinese edition even when only the other is installed.
  if (id == "qoder")
    return by(client_app_name({"Qoder CN", "Qoder"}, env).has_value(), "Qoder CN",
              "已唤起 Qoder CN 窗口，直接粘贴发送即可。", "切到 Qoder CN 粘贴",
              "请切到 Qoder CN 对话框粘贴发送。");
  if (id == "trae")
    return by(client_app_name({"Trae CN", "Trae"}, env).has_value(), "Trae CN",
              "已唤起 Trae CN 窗口，直接粘贴发送即可。", "切到 Trae CN 粘贴",
              "请切到 Trae CN 对话框粘贴发送。");
  // An id without a branch above is offered for pasting only, under its catalogue name.
  return Launch{false, fmt::format("切到 {} 粘贴", name),
                fmt::format("话术已复制，切到你的 {} 对话框粘贴发送即可。", name)};
}

bool present(const PresenceMark& mark) {
  // The error code overloads keep a failed lookup from throwing; it then simply counts as not
  // present.
  std::error_code ec;
  return mark.regular_file ? fs::is_regular_file(mark.path, ec) : fs::is_directory(mark.path, ec);
}

// Each configuration format has its own reader, but all of them end in the same McpEntryState, so
// client_statuses need not know the format.
McpEntryState entry_of(const ClientPlace& place, std::string_view mcp_url) {
  switch (place.shape) {
    case EntryShape::codex_toml:
      return toml_entry_state(place.config_path, mcp_url);
    case EntryShape::opencode: {
      // client_place chose the first candidate that holds the entry.
      auto url = servers_entry_state(place.config_path);
      // Three outcomes are kept apart: no entry gives the default state, an entry with an empty
      // address is passed on as present without an address, and one with an address is compared
      // with mcp_url.
      if (!url) return {};
      if (url->empty()) return entry_state(true, std::nullopt, mcp_url);
      return entry_state(true, std::move(url), mcp_url);
    }
    case EntryShape::json_servers:
      break;
  }
  return json_entry_state(place.config_path, mcp_url, place.style);
}

// Backslashes doubled first, then quotes escaped.
std::string toml_quoted(std::string_view text) {
  // Each source character is handled once, so the backslash put before a quote is not itself
  // doubled: a"b becomes a\"b, and c\d becomes c\\d.
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

}  // namespace

std::vector<ClientInfo> client_statuses(const fs::path& home, std::string_view mcp_url,
                                        const std::vector<PluginSkill>& plugins,
                                        const quarn_platform::Environment& env) {
  // The yardstick for needs_update: the built-ins plus one for each plugin skill, the same for all
  // assistants in the list.
  const std::uint64_t total = kBuiltinSkillCount + plugins.size();

  // Every file is read once per list: the entries found here also tell each
  // sharing assistant whether another one still wants the shared folder.
  struct Found {
    std::string_view id;
    ClientMeta meta;
    ClientPlace place;
    McpEntryState entry;
  };
  std::vector<Found> found;
  found.reserve(CLIENT_IDS.size());
  for (const std::string_view id : CLIENT_IDS) {
    auto meta = client_catalog(id);
    auto place = client_place(id, home, env);
    // An id lacking a catalogue entry or a place is left out, so the result can be shorter than
    // CLIENT_IDS but keeps its order.
    if (!meta || !place) continue;
    McpEntryState entry = entry_of(*place, mcp_url);
    found.push_back(Found{id, std::move(*meta), std::move(*place), std::move(entry)});
  }
  // True when a different assistant uses the shared folder and has its MCP entry in place. It
  // searches the complete `found` list, so it must not be called before the loop above has ended.
  const auto shared_wanted_elsewhere = [&](std::string_view id) {
    return std::any_of(found.begin(), found.end(), [&](const Found& other) {
      return other.id != id && other.place.shared_skills && other.entry.installed;
    });
  };
  // Filled at the first need and reused, since the shared folder depends on `home` and not on the
  // assistant.
  std::optional<SkillsState> shared;

  std::vector<ClientInfo> out;
  out.reserve(found.size());
  for (const Found& f : found) {
    const std::string_view id = f.id;
    const ClientMeta& meta = f.meta;
    const McpEntryState& entry = f.entry;
    ClientInfo info{.id = std::string(id),
                    .name = std::string(meta.name),
                    .recommended = meta.recommended,
                    .primary = meta.primary,
                    .role_tag = std::string(meta.role_tag),
                    .desc = std::string(meta.desc)};
    info.mcp_installed = info.installed = entry.installed;
    info.configured_url = entry.configured_url;
    info.mcp_points_here = entry.points_here;

    // Take two sharing assistants. If one is connected, it alone gets the shared counts, so the
    // other is not shown as holding leftover skills. If neither is connected, both get them, so
    // that what remains in the folder still shows up.
    SkillsState skills = skills_state(f.place.skills_dir, plugins);
    // The shared folder belongs to whichever of its assistants is connected.
    if (f.place.shared_skills && (entry.installed || !shared_wanted_elsewhere(id))) {
      if (!shared) shared = skills_state(shared_skills_dir(home), plugins);
      // The larger count is taken, not the sum, because the same skill may sit in both folders: 2
      // in its own and 5 in the shared one give 5, not 7.
      skills.installed = std::max(skills.installed, shared->installed);
      skills.up_to_date = std::max(skills.up_to_date, shared->up_to_date);
    }
    info.skills_installed = skills.installed;
    info.skills_up_to_date = skills.up_to_date;
    info.skills_total = total;

    // Any single mark is enough; an assistant with no marks counts as not detected. launch_of
    // below needs this value, so it is set first.
    info.detected = std::any_of(f.place.marks.begin(), f.place.marks.end(), present);
    info.config_path = text::path_text(f.place.config_path);
    info.copy_prompt = manual_config_text(id, meta.name, mcp_url);
    // A connected assistant needs an update when its entry points elsewhere or a skill is missing
    // or stale: with a total of 5, installed 5 and up_to_date 4 give true. One that is not
    // connected needs it only when skills were left behind.
    info.needs_update = entry.installed ? (!entry.points_here || skills.installed < total ||
                                           skills.up_to_date < total)
                                        : skills.installed > 0;
    Launch launch = launch_of(id, meta.name, info.detected, env);
    info.can_launch = launch.can;
    info.launch_label = std::move(launch.label);
    info.launch_hint = std::move(launch.hint);
    out.push_back(std::move(info));
  }
  return out;
}

// The skills total is passed in because this function looks at no folders; members not named below
// keep their defaults. The initialisers must follow the order in which ClientInfo declares its
// members.
std::vector<ClientInfo> manual_client_list(std::string_view mcp_url, std::uint64_t skills_total) {
  std::vector<ClientInfo> out;
  for (const std::string_view id : CLIENT_IDS) {
    const auto meta = client_catalog(id);
    if (!meta) continue;
    out.push_back(ClientInfo{.id = std::string(id),
                             .name = std::string(meta->name),
                             .recommended = meta->recommended,
                             .primary = meta->primary,
                             .role_tag = std::string(meta->role_tag),
                             .desc = std::string(meta->desc),
                             .skills_total = skills_total,
                             .copy_prompt = manual_config_text(id, meta->name, mcp_url),
                             .launch_label = fmt::format("切到 {} 粘贴", meta->name),
                             .launch_hint = fmt::format("请复制指令或话术到本机 {} 粘贴发送。",
                                                        meta->name)});
  }
  return out;
}

std::string manual_config_text(std::string_view id, std::string_view name,
                               std::string_view mcp_url) {
  std::string snippet;
  // Stays in use when the id has no place of its own.
  std::string_view label = "MCP 配置文件";
  // The labels and styles do not depend on the home; any path serves.
  const auto place = client_catalog(id) ? client_place(id, fs::path("/nonexistent"))
                                        : std::optional<ClientPlace>{};
  if (place) label = place->file_label;
  // The format follows the id: a TOML table for codex, an entry under "mcp" for opencode, and
  // "mcpServers" for the rest. The address needs escaping by hand in the TOML text, while the JSON
  // branches leave that to the emitter.
  if (id == "codex") {
    snippet = fmt::format("[mcp_servers.\"{}\"]\nurl = \"{}\"", kEntryName, toml_quoted(mcp_url));
  } else if (id == "opencode") {
    const json::Value entry =
        json::Object{{"enabled", true}, {"type", "remote"}, {"url", std::string(mcp_url)}};
    snippet = json::to_pretty(json::Object{{"mcp", json::Object{{std::string(kEntryName), entry}}}});
  } else {
    const auto style = place ? place->style : McpEntryStyle::TypeUrl;
    snippet = json::to_pretty(json::Object{
        {"mcpServers", json::Object{{std::string(kEntryName), mcp_entry_json(style, mcp_url)}}}});
  }
  return fmt::format(
      "请帮我把「Halvane ({entry})」接入 {name}（含 16 项只读监控与组态能力）。\n"
      "接口地址：{url}\n"
      "请在备份原配置后将下方条目合并写入 {label}（保留原有其他配置），完成后告诉我重启 {name} "
      "即可生效：\n```\n{snippet}\n```",
      fmt::arg("entry", kEntryName), fmt::arg("name", name), fmt::arg("url", mcp_url),
      fmt::arg("label", label), fmt::arg("snippet", snippet));
}

std::string mcp_url_from_request(const std::optional<quarn_core::net::SocketAddress>& listen,
                                 const http::HeaderMap& headers) {
  // The Host header comes first because it is the address by which the caller actually reached the
  // server, which a listening address may not show.
  if (const auto host = headers.first("host")) {
    const bool printable = std::all_of(host->begin(), host->end(), [](char c) {
      return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
    const auto trimmed = quarn_core::text::trim(*host);
    if (printable && !trimmed.empty() && trimmed.find('/') == std::string_view::npos)
      return fmt::format("http://{}/mcp", trimmed);
  }
  if (!listen) return std::string(kDefaultMcpUrl);
  const auto& b = listen->bytes();
  // An all-zero address means listening on all interfaces and is not one a client can be told to
  // connect to. The loopback address takes its place, for v6 as well, and the port is kept.
  const bool unspecified =
      listen->is_v6() ? std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; })
                      : (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  if (unspecified) return fmt::format("http://127.0.0.1:{}/mcp", listen->port());
  // to_string gives "a.b.c.d:port" or "[v6]:port".
  return fmt::format("http://{}/mcp", listen->to_string());
}

std::string_view platform_name() {
#if defined(__APPLE__)
  constexpr std::string_view os = "macos";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view cpu = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view cpu = "aarch64";
#else
  constexpr std::string_view cpu = "unknown";
#endif
  // The function returns a view, so the joined text has to outlive the call; the static holds it
  // for the life of the process, for example "linux-x86_64".
  static const std::string name = std::string(os) + "-" + std::string(cpu);
  return name;
}

}  // namespace halvane::assistants
