#include "server/project/import_prototype.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/fs/file_identity.hpp"
#include "design/layout/compute_layout.hpp"
#include "server/os/os_error.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screens.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

namespace {

bool folder_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Every <entry>/screen.json of `dir` that is a regular file, in path order.
quarn_core::Result<std::vector<fs::path>> listed_screen_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("遍历原型目录失败：{}", text::path_text(dir)), ec.value()));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::path file = it->path() / "screen.json";
    if (quarn_core::fs::regular_file_at(file)) out.push_back(std::move(file));
  }
  // The loop also ends when advancing fails; that error ends the import as it is.
  if (ec) return std::unexpected(os::error(ec.value()));
  std::sort(out.begin(), out.end());
  return out;
}

// The screen files `from` names, in the order they are read.
quarn_core::Result<std::vector<fs::path>> screen_files(const fs::path& from,
                                                       const fs::file_status& from_status,
                                                       const std::optional<std::string>& screen) {
  if (fs::is_regular_file(from_status)) return std::vector<fs::path>{from};
  if (fs::path file = from / "screen.json"; quarn_core::fs::regular_file_at(file))
    return std::vector<fs::path>{std::move(file)};

  const fs::path nested = from / "screens";
  const fs::path& search = folder_at(nested) ? nested : from;
  // The shortcut joins the id into a path, so it is taken only for an id that
  // cannot leave the search folder; any other id is matched by the listing.
  if (screen && is_screen_id(*screen)) {
    if (fs::path file = search / *screen / "screen.json"; quarn_core::fs::regular_file_at(file))
      return std::vector<fs::path>{std::move(file)};
  }

  auto files = listed_screen_files(search);
  if (!files) return files;
  if (files->empty())
    return quarn_core::fail(
        quarn_core::ErrorKind::not_found,
        fmt::format("在 {} 下未找到可导入的画面文件{}", text::path_text(from),
                    screen ? fmt::format("（筛选 ID：{}）", *screen) : std::string()));
  return files;
}

ImportedScreen imported(const Screen& screen, fs::path path) {
  const auto summary = screen.summary();
  const auto layout = quarn_design::layout::compute_layout(screen);
  return {summary.id,
          summary.title,
          summary.archetype,
          std::move(path),
          summary.unit_count,
          summary.point_count,
          layout.geometry.warnings.size(),
          layout.geometry.ok};
}

}  // namespace

quarn_core::Result<std::vector<ImportedScreen>> import_prototype_screens(
    const fs::path& data_dir, const fs::path& from, const std::optional<std::string>& screen) {
  std::error_code ec;
  const fs::file_status from_status = fs::status(from, ec);
  if (ec || !fs::exists(from_status))
    return quarn_core::fail(quarn_core::ErrorKind::not_found,
                            fmt::format("源路径不存在：{}", text::path_text(from)));

  auto files = screen_files(from, from_status, screen);
  if (!files) return std::unexpected(std::move(files.error()));

  // A command run on its own: no listing of this process to keep current.
  ScreenSummaryCache unlisted;
  std::vector<ImportedScreen> out;
  for (const fs::path& file : *files) {
    auto read = read_screen_file(file);
    if (!read) return std::unexpected(std::move(read.error()));
    if (screen && read->id != *screen) continue;
    auto saved = save_screen(data_dir, *read, unlisted);
    if (!saved) return std::unexpected(std::move(saved.error()));
    out.push_back(imported(*read, std::move(saved->path)));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ImportedScreen& a, const ImportedScreen& b) { return a.id < b.id; });
  if (out.empty())
    return quarn_core::fail(quarn_core::ErrorKind::not_found, "未匹配到符合条件的原型画面");
  return out;
}

}  // namespace halvane::project
