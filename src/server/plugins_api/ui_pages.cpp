/*
 * Finds a plugin's page file or icon on disk and returns its bytes with a content type, or a
 * refusal that says whether its message may be shown. Each request goes from the plugin's record
 * through a check of the relative path to canonical paths, which must lie inside the allowed
 * folder, and then to a read with a size limit. The public coroutines do no file work themselves
 * but hand it to a blocking job.
 */
#include "server/plugins_api/ui_pages.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/text/ascii_case.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/manifest/manifest.hpp"
#include "server/app_state.hpp"
#include "server/os/read_file.hpp"

namespace halvane::plugins_api {
namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

// Both views point at string literals, so a returned type stays valid for as long as a reply needs
// it. Extensions must be written in lower case, because mime_for lowers the path's extension
// before comparing.
struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kMimeTypes = std::to_array<MimeRow>({
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"csv", "text/plain; charset=utf-8"},
});

constexpr std::string_view kOctetStream = "application/octet-stream";

// The message stays in the error for callers in the program, but with `shown` false the route
// sends the status alone.
FileRefusal hidden(std::string message) {
  return FileRefusal{quarn_core::Error(ErrorKind::not_found, std::move(message)), false};
}

// A file that cannot be read, or is too large, is answered like a missing one.
FileRefusal unreadable(const quarn_core::Error& error) { return hidden(error.message()); }

// Whether `inner` is `outer` or lies below it, compared component by
// component (so "/a/web2" is not inside "/a/web").
bool is_within(const fs::path& outer, const fs::path& inner) {
  // With outer "/a/web", inner "/a/web/js/x.js" passes after three equal components, root
  // included, while "/a" runs out early and fails. Equal paths pass. Both must be canonical, since
  // ".." would be compared as an ordinary name.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// canonical() resolves links and needs the path to exist, so a missing file ends here as nullopt.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Blocking: the checks of a page file from the plugin's record to its bytes.
FileOutcome read_ui_file(quarn_plugins::host::PluginRecords& records, const std::string& id,
                         std::string_view path) {
  const auto info = records.info(id);
  if (!info) return std::unexpected(hidden("没有这个插件"));
  // Tested before the page itself, so a disabled plugin gives the shown message even when it has
  // no page.
  if (!info->enabled)
    return std::unexpected(FileRefusal{
        quarn_core::Error(ErrorKind::not_found, std::string(kPluginDisabledPage)), true});
  if (!info->ui_entry) return std::unexpected(hidden("插件没有页面"));
  const auto split = quarn_plugins::manifest::UiSpec{*info->ui_entry}.split();
  if (!split) return std::unexpected(hidden("插件没有页面"));

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // With leading slashes gone, "//app.js" is "app.js" and "/" is the entry file. A path still
  // absolute would replace `folder` in the join below instead of extending it.
  const std::string rel = path.empty() ? split->file : std::string(path);
  if (!quarn_plugins::manifest::is_safe_rel_path(rel)) return std::unexpected(hidden("路径不安全"));

  // Links are followed, but what they reach must lie inside the page's folder
  // and that folder inside the plugin's: a page folder that is itself a link
  // to elsewhere serves nothing.
  const fs::path folder = fs::path(info->dir) / split->folder;
  const auto plugin = canonical_of(info->dir);
  const auto base = canonical_of(folder);
  const auto full = canonical_of(folder / rel);
  // Checking the file against the page folder is not enough: if that folder were a link to
  // elsewhere, its files would still lie inside it. The page folder is therefore held against the
  // plugin's folder as well.
  if (!plugin || !base || !full || !is_within(*plugin, *base) || !is_within(*base, *full))
    return std::unexpected(hidden("没有这个文件"));
  // Reads the resolved path, the same one that was checked, and not the requested name.
  auto bytes = os::read_regular_file_at_most(*full, kMaxUiFileBytes);
  if (!bytes) return std::unexpected(unreadable(bytes.error()));
  // The type follows the requested name, not a link's target: "a.js" linking to "b.txt" is sent as
  // JavaScript.
  return ServedFile{std::move(*bytes), mime_for(rel)};
}

FileOutcome read_icon(quarn_plugins::host::PluginRecords& records, const std::string& id) {
  const auto info = records.info(id);
  if (!info) return std::unexpected(hidden("没有这个插件"));
  if (!info->icon || !quarn_plugins::manifest::is_safe_rel_path(*info->icon))
    return std::unexpected(hidden("插件没有图标"));
  // The manifest check admits only .png and .svg icons.
  const std::string lower = quarn_core::text::to_ascii_lower(*info->icon);
  // "Logo.SVG" is lowered first and so counts as SVG; every other name is sent as PNG.
  const std::string_view type = lower.ends_with(".svg") ? "image/svg+xml" : "image/png";
  const auto plugin = canonical_of(info->dir);
  const auto full = canonical_of(fs::path(info->dir) / *info->icon);
  if (!plugin || !full || !is_within(*plugin, *full)) return std::unexpected(hidden("插件没有图标"));
  auto bytes = os::read_regular_file_at_most(*full, kMaxIconBytes);
  if (!bytes) return std::unexpected(unreadable(bytes.error()));
  return ServedFile{std::move(*bytes), type};
}

}  // namespace

// "app.min.JS" gives "js". Without a dot the whole path is compared, so "README" finds no row,
// while a file named just "css" gets the stylesheet type.
std::string_view mime_for(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string extension =
      quarn_core::text::to_ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const MimeRow& row : kMimeTypes) {
    if (row.extension == extension) return row.type;
  }
  return kOctetStream;
}

quarn_core::Async<FileOutcome> serve_ui_file(const AppState& state, std::string id,
                                             std::string path) {
  auto& records = state.plugins->records();
  // The job borrows `id` and `path` from this coroutine's frame, so it has to be awaited here and
  // not left running.
  co_return co_await quarn_core::run_blocking([&] { return read_ui_file(records, id, path); });
}

quarn_core::Async<FileOutcome> icon_file(const AppState& state, std::string id) {
  auto& records = state.plugins->records();
  co_return co_await quarn_core::run_blocking([&] { return read_icon(records, id); });
}

}  // namespace halvane::plugins_api
