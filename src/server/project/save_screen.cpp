// Saving one screen, with a copy of the version it replaces.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs/file_identity.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/project/screen_file_context.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screen_text.hpp"
#include "server/project/screens.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptBackups = 30;

// The names begin with the local time, so the byte order of the names is the
// order of the saves and the first ones are the oldest. Every entry named
// "*.json" counts; failures to list or delete only leave more behind. A
// listing that breaks off trims nothing: from part of the names the first
// ones need not be the oldest.
void trim_backups(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") names.push_back(it->path().filename());
  if (ec || names.size() <= kKeptBackups) return;
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (std::size_t i = 0; i + kKeptBackups < names.size(); ++i) fs::remove(dir / names[i], ec);
}

std::string backup_name(const quarn_core::Clock& clock) {
  const auto t = clock.local_now();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}-{}.json", t.year, t.month, t.day,
                     t.hour, t.minute, t.second, t.millisecond, quarn_core::fs::WRITE_COUNTER.fetch_add(1));
}

// Copies the bytes of the file in place into backups/; none when they cannot
// be read.
quarn_core::Result<std::optional<fs::path>> back_up(const fs::path& file,
                                                    const quarn_core::Clock& clock) {
  const fs::path dir = file.parent_path() / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("创建备份目录失败：{}", text::path_text(dir)), ec.value()));
  const fs::path backup = dir / backup_name(clock);
  auto bytes = os::read_file(file);
  if (!bytes) return std::optional<fs::path>{};
  auto written = quarn_core::fs::write_file_atomic(backup, *bytes, true);
  if (!written) return std::unexpected(std::move(written.error()));
  trim_backups(dir);
  return std::optional<fs::path>(backup);
}

}  // namespace

quarn_core::Result<SavedScreen> save_screen(const fs::path& data_dir, const Screen& screen,
                                            ScreenSummaryCache& summaries,
                                            const quarn_core::Clock& clock) {
  if (auto valid = detail::check_screen(screen); !valid)
    return std::unexpected(std::move(valid.error()));
  auto path = screen_file_path(data_dir, screen.id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Encoded before anything is written: a screen that cannot be written
  // leaves no folder and no backup behind.
  auto text = detail::screen_file_text(screen);
  if (!text) return std::unexpected(std::move(text.error()));

  const fs::path dir = path->parent_path();
  if (dir.empty()) return quarn_core::fail("无法确定画面目录");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("创建画面目录失败：{}", text::path_text(dir)), ec.value()));

  SavedScreen saved{*path, std::nullopt};
  if (quarn_core::fs::regular_file_at(*path)) {
    auto backup = back_up(*path, clock);
    if (!backup) return std::unexpected(std::move(backup.error()));
    saved.backup = std::move(*backup);
  }

  auto written = save_screen_file_context(quarn_core::fs::write_file_atomic(*path, *text, true), *path);
  summaries.note_changed();
  if (!written) return std::unexpected(std::move(written.error()));
  return saved;
}

quarn_core::Result<fs::path> save_screen_keep_path(const fs::path& data_dir, const Screen& screen,
                                                   ScreenSummaryCache& summaries,
                                                   const quarn_core::Clock& clock) {
  auto saved = save_screen(data_dir, screen, summaries, clock);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(saved->path);
}

}  // namespace halvane::project
