/*
 * Carries out one connect or disconnect from the raw client name to the reply. install_client
 * resolves the name and the URL, finds the assistant's place, has change_config edit the
 * configuration in the form that place calls for, then syncs the skill folders and gathers the
 * statuses of the assistants. The first failing step returns its error at once, and nothing done
 * before it is rolled back, so the checks that can refuse a request stand ahead of the first
 * write.
 */
#include "server/assistants/install.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/fs/read_file.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/white_space.hpp"
#include "server/assistants/catalog.hpp"
#include "server/assistants/codex_toml.hpp"
#include "server/assistants/json_config.hpp"
#include "server/assistants/locations.hpp"
#include "server/assistants/mcp_url.hpp"
#include "server/assistants/private_files.hpp"
#include "server/assistants/statuses.hpp"
#include "server/error_text.hpp"
#include "server/text/path_text.hpp"

namespace halvane::assistants {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;
using quarn_core::Result;

namespace {

using Backup = std::optional<fs::path>;

// The error_code overload keeps a failed lookup from throwing; it reads as false, just like a
// directory or a missing path.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Codex's file is rewritten line by line. A disconnect rewrites an existing
// file even when it held no entry (the rewrite also normalises line ends);
// without a file there is nothing to disconnect.
Result<Backup> change_codex(const fs::path& path, std::string_view url, bool remove,
                            const quarn_core::Clock& clock) {
  const bool exists = regular_file_at(path);
  std::string text;
  if (exists) {
    // A file that exists but cannot be read ends the change here. Going on with an empty text
    // would replace the user's settings with the entry alone.
    auto read = read_config_context(quarn_core::fs::read_whole_file(path), path);
    if (!read) return std::unexpected(std::move(read.error()));
    text = std::move(*read);
  }
  // Without this return, a disconnect would go on to write an empty result to a path that had no
  // file.
  if (remove && !exists) return Backup{};
  const std::string next = upsert_codex_toml(text, url, remove);
  Backup backup;
  // The copy has to be made before the write below, and a failed copy stops the change with the
  // file still as it was. A new file has nothing to copy, so `backup` stays empty.
  if (exists) {
    auto made = backup_config_file(path, clock);
    if (!made) return std::unexpected(std::move(made.error()));
    backup = std::move(*made);
  }
  if (auto written = write_private_file(path, next); !written)
    return std::unexpected(std::move(written.error()));
  return backup;
}

Result<Backup> change_config(std::string_view id, const ClientPlace& place, std::string_view url,
                             bool remove, const quarn_core::Clock& clock) {
  switch (place.shape) {
    case EntryShape::json_servers:
      return update_json_config(place.config_path, url, place.style, remove, clock);
    case EntryShape::codex_toml:
      return change_codex(place.config_path, url, remove, clock);
    // servers_entry_state also gives none for a file it cannot read or parse, so a disconnect then
    // succeeds without a change, whereas update_json_config reports such a file as an error.
    case EntryShape::opencode:
      // The place names the candidate holding the entry; when none holds it
      // a disconnect has nothing to take out.
      if (remove && !servers_entry_state(place.config_path)) return Backup{};
      return update_opencode_config(place.config_path, url, remove, clock);
  }
  // Reached only when the shape is none of the cases above; each of them returns.
  return quarn_core::fail(fmt::format("未知的配置形式：{}", id));
}

std::string outcome_message(std::string_view id, std::string_view name, bool uninstall,
                            std::size_t plugin_skills) {
  if (uninstall)
    return fmt::format("已从 {} 移除 Halvane 的接入配置与实施技能，重启 {} 后生效。", name, name);
  if (id == "workbuddy")
    return "已成功加入 WorkBuddy！请重启 WorkBuddy，并在「MCP 服务管理」找到 halvane "
           "点击一次「信任」确认。";
  // Counts each skill once, even if it was synced to two folders, so this number may differ from
  // `skills_touched`, which adds up what both syncs report.
  return fmt::format("已成功加入 {}（写入连接配置与 {} 项实施技能），重启 {} 后即可生效。", name,
                     kBuiltinSkillCount + plugin_skills, name);
}

}  // namespace

Result<ClientActionResult> install_client(const fs::path& home, std::string_view client,
                                          std::string_view mcp_url, bool uninstall,
                                          const InstallContext& context) {
  // Later steps compare and look up this normal form, so " Codex " becomes "codex"; the error
  // below still quotes the name as it was typed.
  const std::string id = quarn_core::text::to_ascii_lower(quarn_core::text::trim(client));
  const auto meta = client_catalog(id);
  if (!meta)
    return quarn_core::fail(ErrorKind::invalid_input,
                            fmt::format("不支持的 AI 助手「{}」，可选：{}", client,
                                        fmt::join(CLIENT_IDS, ", ")));

  std::string url;
  // A URL that would fail validation must not block a removal. The trimmed text is still needed
  // afterwards, for the shared skills check and the statuses.
  if (uninstall) {
    url = std::string(quarn_core::text::trim(mcp_url));
  } else {
    auto checked = validate_mcp_url(mcp_url);
    if (!checked) return std::unexpected(std::move(checked.error()));
    url = std::move(*checked);
  }

  const auto place = client_place(id, home, context.env);
  if (!place) return quarn_core::fail(fmt::format("找不到 {} 的配置位置", id));

  // The outer Result tells failure from success; the optional inside it is empty when the change
  // succeeded without making a backup.
  auto backup = change_config(id, *place, url, uninstall, *context.clock);
  if (!backup) return std::unexpected(std::move(backup.error()));

  auto touched = sync_skills(place->skills_dir, uninstall, context.plugins);
  if (!touched) return std::unexpected(std::move(touched.error()));
  std::uint64_t skills_touched = *touched;
  // Connecting always syncs the shared folder, as the `||` then skips the usage check.
  // Disconnecting clears it only when shared_skills_in_use finds no use left, since other
  // assistants may read the same folder.
  if (place->shared_skills &&
      (!uninstall || !shared_skills_in_use(home, id, url, context.env))) {
    auto shared = sync_skills(shared_skills_dir(home), uninstall, context.plugins);
    if (!shared) return std::unexpected(std::move(shared.error()));
    skills_touched += *shared;
  }

  // Built last, so that `clients` is read from the files as the steps above left them.
  ClientActionResult result{
      .ok = true,
      .client = id,
      .client_name = std::string(meta->name),
      .action = uninstall ? "removed" : "installed",
      .mcp_url = url,
      .config_path = text::path_text(place->config_path),
      .backup_path = *backup ? std::optional(text::path_text(**backup)) : std::nullopt,
      .skills_touched = skills_touched,
      .message = outcome_message(id, meta->name, uninstall, context.plugins.size()),
      .clients = client_statuses(home, url, context.plugins, context.env),
  };
  return result;
}

Result<ClientActionResult> install_client(const fs::path& home, std::string_view client,
                                          std::string_view mcp_url, bool uninstall) {
  // Only the plugins are given; `env` and `clock` take their defaults, the process environment and
  // the system clock.
  InstallContext context{.plugins = enabled_plugin_skills()};
  return install_client(home, client, mcp_url, uninstall, context);
}

}  // namespace halvane::assistants
