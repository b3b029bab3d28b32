/*
 * Maps an assistant id and a home folder to the files that show its presence, hold its
 * configuration and keep its skills, and wraps the platform's application look-ups. The home comes
 * from the environment through client_home; client_place then builds paths below it, choosing
 * among candidate files where an assistant has several. Overrides of the Codex and Kimi folders
 * count just when that home is the user's real one. The application functions share one helper
 * that passes the environment and the client home to the platform layer.
 */
#include "server/assistants/locations.hpp"

#include <system_error>

#include "core/text/white_space.hpp"
#include "platform/desktop_apps.hpp"
#include "server/assistants/json_config.hpp"

namespace halvane::assistants {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  // The error_code overload does not throw, so a path that cannot be examined counts as no file.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The components of a path, an empty last one (a trailing separator) left out.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  // Iterating "/home/a/" yields "/", "home", "a" and an empty part; dropping the last makes it
  // equal to "/home/a". The comparison is purely lexical: links and ".." are not resolved.
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

// With QUARN_CLIENT_HOME pointing at another folder, the override is ignored and the fallback
// below that folder is used. Without this check, work on a substitute home would reach the user's
// real configuration.
fs::path honoured_override(const fs::path& home, const Environment& env, const char* variable,
                           const char* fallback) {
  if (is_user_home(home, env))
    if (auto value = env.text(variable)) return fs::path(*value);
  return home / fallback;
}

// Order in the list is priority. The fallback may name a file that does not exist yet, so callers
// must not take the result as proof of a file.
fs::path first_file_or(const std::vector<fs::path>& candidates, const fs::path& fallback) {
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return fallback;
}

quarn_platform::AppLookup app_lookup(const Environment& env) {
  quarn_platform::AppLookup lookup{.home = std::nullopt, .env = env};
  // An unknown home is no error here: the field stays empty and the look-up goes on without it.
  if (auto home = client_home(env)) lookup.home = std::move(*home);
  return lookup;
}

}  // namespace

quarn_core::Result<fs::path> client_home(const Environment& env) {
  for (const char* variable : {"QUARN_CLIENT_HOME", "HOME", "USERPROFILE"})
    if (auto value = env.text(variable)) return fs::path(*value);
  return quarn_core::fail("无法定位当前用户主目录（未设置 HOME / USERPROFILE）");
}

bool is_user_home(const fs::path& home, const Environment& env) {
  // Reads the stored value, not the trimmed text client_home uses. With HOME set but empty,
  // USERPROFILE is not consulted; the empty path has no components, so a home taken from
  // USERPROFILE compares as different and the overrides are ignored.
  auto real = env.raw("HOME");
  if (!real) real = env.raw("USERPROFILE");
  if (!real) return false;
  return components(fs::path(*real)) == components(home);
}

fs::path codex_home(const fs::path& home, const Environment& env) {
  return honoured_override(home, env, "CODEX_HOME", ".codex");
}

fs::path kimi_home(const fs::path& home, const Environment& env) {
  return honoured_override(home, env, "KIMI_CODE_HOME", ".kimi-code");
}

fs::path app_support_dir(const fs::path& home) { return home / ".config" / "Trae CN"; }

fs::path trae_mcp_path(const fs::path& home) { return app_support_dir(home) / "User" / "mcp.json"; }

fs::path codebuddy_paths(const fs::path& home) {
  const fs::path first = home / ".codebuddy" / ".mcp.json";
  // The first candidate doubles as the fallback, so a new configuration goes to
  // `.codebuddy/.mcp.json`.
  return first_file_or({first, home / ".codebuddy" / "mcp.json", home / ".codebuddy.json"}, first);
}

fs::path opencode_config_path(const fs::path& home) {
  const fs::path dir = home / ".config" / "opencode";
  // The fallback is deliberately not the first candidate: an existing `opencode.jsonc` wins, but
  // an empty folder gives `opencode.json`.
  return first_file_or({dir / "opencode.jsonc", dir / "opencode.json", dir / "config.json"},
                       dir / "opencode.json");
}

fs::path shared_skills_dir(const fs::path& home) { return home / ".agents" / "skills"; }

// Ids are compared exactly, so the caller passes them trimmed and in lower case. Nothing is
// created here, and the returned paths need not exist. An id added to the catalogue needs a branch
// here too, or it gets no place.
std::optional<ClientPlace> client_place(std::string_view id, const fs::path& home,
                                        const Environment& env) {
  const auto folder = [](fs::path p) { return PresenceMark{std::move(p), false}; };
  const auto file = [](fs::path p) { return PresenceMark{std::move(p), true}; };
  // Fills the shape shared by the assistants that keep a `mcpServers` member, leaving each branch
  // to give what differs.
  const auto json = [&](std::vector<PresenceMark> marks, fs::path config, McpEntryStyle style,
                        fs::path skills, bool shared, std::string_view label) {
    return ClientPlace{std::move(marks), std::move(config), EntryShape::json_servers, style,
                       std::move(skills), shared, label};
  };
  using S = McpEntryStyle;
  if (id == "workbuddy")
    return json({folder(home / ".workbuddy")}, home / ".workbuddy/mcp.json", S::TypeUrl,
                home / ".workbuddy/skills", false, "~/.workbuddy/mcp.json");
  if (id == "codex") {
    // Mark, configuration and skills all follow the override: with CODEX_HOME=/srv/cx on the real
    // home, the configuration is /srv/cx/config.toml.
    const auto codex = codex_home(home, env);
    return ClientPlace{{folder(codex)}, codex / "config.toml", EntryShape::codex_toml,
                       S::TypeUrl,      codex / "skills",      true,
                       "~/.codex/config.toml"};
  }
  if (id == "claude")
    return json({folder(home / ".claude"), file(home / ".claude.json")}, home / ".claude.json",
                S::TypeUrl, home / ".claude/skills", true, "~/.claude.json");
  if (id == "codebuddy")
    return json({folder(home / ".codebuddy"), file(home / ".codebuddy.json")},
                codebuddy_paths(home), S::TypeUrl, home / ".codebuddy/skills", false,
                "~/.codebuddy/.mcp.json");
  if (id == "commandcode")
    return json({folder(home / ".commandcode")}, home / ".commandcode/mcp.json", S::TransportUrl,
                home / ".commandcode/skills", false, "~/.commandcode/mcp.json");
  if (id == "qoder")
    return json({folder(home / ".qoder-cn")}, home / ".qoder-cn/settings.json", S::TypeUrl,
                home / ".qoder-cn/skills", false, "~/.qoder-cn/settings.json");
  // Two folders are in play: the configuration lies in the application's own folder, the skills in
  // `.trae-cn`. Either one marks the assistant as present.
  if (id == "trae")
    return json({folder(app_support_dir(home)), folder(home / ".trae-cn")}, trae_mcp_path(home),
                S::Url, home / ".trae-cn/skills", false, "Trae CN 用户目录 mcp.json");
  if (id == "kimi") {
    const auto kimi = kimi_home(home, env);
    return json({folder(kimi)}, kimi / "mcp.json", S::Url, kimi / "skills", false,
                "~/.kimi-code/mcp.json");
  }
  if (id == "qwen")
    return json({folder(home / ".qwen")}, home / ".qwen/settings.json", S::HttpUrl,
                home / ".qwen/skills", false, "~/.qwen/settings.json");
  if (id == "antigravity")
    return json({folder(home / ".gemini/config")}, home / ".gemini/config/mcp_config.json",
                S::ServerUrl, home / ".gemini/config/skills", true,
                "~/.gemini/config/mcp_config.json");
  if (id == "opencode") {
    const fs::path dir = home / ".config" / "opencode";
    fs::path config = opencode_config_path(home);
    // A file that holds the entry takes precedence over one that merely exists. If both
    // `opencode.jsonc` and `opencode.json` exist and the entry is in the second, the line above
    // picks the first and this loop corrects it, so the entry is not written a second time
    // elsewhere.
    for (const char* name : {"opencode.jsonc", "opencode.json", "config.json"})
      if (servers_entry_state(dir / name)) {
        config = dir / name;
        break;
      }
    return ClientPlace{{folder(dir)}, std::move(config), EntryShape::opencode, S::TypeUrl,
                       dir / "skills", false, "~/.config/opencode/opencode.json"};
  }
  return std::nullopt;
}

bool find_app_bundle(std::string_view name, const Environment& env) {
  return quarn_platform::app_installed(name, app_lookup(env));
}

std::optional<std::string> client_app_name(
    const std::pair<std::string_view, std::string_view>& candidates, const Environment& env) {
  const auto lookup = app_lookup(env);
  // One look-up serves both names, and the order of the pair decides when both are installed.
  for (const auto name : {candidates.first, candidates.second})
    if (quarn_platform::app_installed(name, lookup)) return std::string(name);
  return std::nullopt;
}

bool codex_desktop_installed(const Environment& env) {
  return quarn_platform::codex_desktop_installed(app_lookup(env));
}

// Makes no installed check of its own; bring_forward tests for the application before calling
// this.
bool open_app(std::string_view name, const Environment& env) {
  return quarn_platform::open_app(name, app_lookup(env));
}

}  // namespace halvane::assistants
