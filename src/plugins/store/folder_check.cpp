/*
 * Inspects plugin folders and returns what it finds as data: validate_dir checks one folder in
 * depth and fills a DirReport, which to_json renders, while installed lists the folders under the
 * plugins directory. Both load plugin.json through read_manifest. Problems are collected as text
 * in the results, so one bad plugin does not hide the others.
 */
#include "plugins/store/folder_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/fs/read_file.hpp"
#include "core/record/write.hpp"
#include "core/text/path_text.hpp"
#include "plugins/manifest/parse.hpp"
#include "plugins/manifest/validate.hpp"

namespace quarn_plugins::store {

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;

json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// A read failure is wrapped as invalid_input with a prefix naming plugin.json; a parse failure
// passes through unchanged.
quarn_core::Result<manifest::Manifest> read_manifest(const fs::path& dir) {
  auto text = manifest::read_manifest_text(dir / "plugin.json");
  if (!text)
    return std::unexpected(quarn_core::fail(
        quarn_core::ErrorKind::invalid_input,
        fmt::format("读不到 plugin.json：{}", text.error().joined())));
  return manifest::parse_manifest(*text);
}

}  // namespace

json::Value DirReport::to_json() const {
  json::Object o;
  o.insert_or_assign("ok", ok);
  o.insert_or_assign("path", path);
  if (manifest) {
    // The pruning below works on this converted value, so the report's own manifest keeps its
    // empty lists.
    json::Value m = quarn_core::record::to_value(*manifest);
    // The summary shows these lists only when they hold something.
    for (const char* key : {"tools", "skills", "requires", "tags", "data_access"})
      if (const json::Value* list = m.as_object().find(key);
          list && list->is_array() && list->as_array().empty())
        m.as_object().erase(key);
    o.insert_or_assign("manifest", std::move(m));
  }
  // Unlike the manifest's lists, these two are written even when empty.
  o.insert_or_assign("errors", text_list(errors));
  o.insert_or_assign("warnings", text_list(warnings));
  o.insert_or_assign("files", static_cast<std::uint64_t>(files));
  o.insert_or_assign("bytes", bytes);
  if (run_command) o.insert_or_assign("run_command", *run_command);
  return o;
}

DirReport validate_dir(const fs::path& dir, std::string_view app_version,
                       const WalkHooks& hooks) {
  DirReport report;
  report.path = quarn_core::text::path_text(dir);
  // A failed walk is recorded but does not end the check, so manifest problems show up in the same
  // report.
  if (auto list = list_files(dir, hooks)) {
    report.files = list->count;
    report.bytes = list->bytes;
  } else {
    report.errors.push_back(list.error().joined());
  }

  auto parsed = read_manifest(dir);
  // The remaining checks need a parsed manifest. Returning here leaves manifest and run_command
  // unset, and to_json omits both.
  if (!parsed) {
    report.errors.push_back(parsed.error().message());
    return report;
  }
  auto rules = manifest::validate_manifest(*parsed, dir, app_version);
  std::ranges::move(rules.errors, std::back_inserter(report.errors));
  std::ranges::move(rules.warnings, std::back_inserter(report.warnings));

  if (parsed->run) {
    const manifest::StartCommand start = parsed->run->for_current_os();
    // Joined with spaces and no quoting, as text to read: python3 with the argument server.py
    // gives "python3 server.py".
    std::string line = start.command;
    for (const auto& arg : start.args) line += " " + arg;
    report.run_command = std::move(line);
    // PATH is searched only for a command the plugin does not bundle.
    if (!manifest::command_is_bundled(start.command, dir) && !find_on_path(start.command))
      report.errors.push_back(fmt::format(
          "本机找不到命令「{}」（插件靠外部运行时，现场要先装好；本体不替你装）", start.command));
  }
  report.manifest = std::move(*parsed);
  // Computed after the last check has added its errors; warnings do not affect it.
  report.ok = report.errors.empty();
  return report;
}

std::vector<InstalledPlugin> installed(const PluginPaths& paths) {
  std::vector<InstalledPlugin> out;
  std::error_code ec;
  fs::directory_iterator it(paths.plugins_dir, ec);
  // A plugins directory that cannot be opened, such as one not created yet, counts as no plugins.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    const std::string name = dir.filename().native();
    if (name.starts_with('.')) continue;
    std::error_code st_ec;
    // symlink_status does not follow links, so a link to a directory is skipped, as are plain
    // files.
    if (!fs::is_directory(fs::symlink_status(dir, st_ec)) || st_ec) continue;

    // The manifest slot holds either the parsed manifest or the text saying why there is none; the
    // branches below replace the empty string.
    InstalledPlugin item{name, dir, std::string()};
    if (auto parsed = read_manifest(dir); !parsed) {
      item.manifest = parsed.error().message();
    } else if (parsed->id != name) {
      item.manifest = fmt::format("目录名 {} 和说明书 id {} 不一致", name, parsed->id);
    } else {
      item.manifest = std::move(*parsed);
    }
    out.push_back(std::move(item));
  }
  // Directory iteration order is unspecified, so sorting keeps the list stable between calls.
  std::ranges::sort(out, {}, &InstalledPlugin::id);
  return out;
}

}  // namespace quarn_plugins::store
