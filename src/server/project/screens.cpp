#include "server/project/screens.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/screen/screen_json.hpp"
#include "core/text/white_space.hpp"
#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/project/file_kinds.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_SCREEN_ID_BYTES = 64;

bool screen_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

quarn_core::Result<fs::path> screen_file_path(const fs::path& data_dir, std::string_view id) {
  const std::string_view trimmed = quarn_core::text::trim(id);
  if (trimmed.empty() || trimmed.size() > MAX_SCREEN_ID_BYTES ||
      !std::all_of(trimmed.begin(), trimmed.end(), screen_id_char))
    return quarn_core::fail(fmt::format("非法的画面 ID：{}", id));
  return data_dir / "project" / "screens" / std::string(trimmed) / "screen.json";
}

quarn_core::Result<Screen> read_screen_file(const fs::path& path) {
  const std::string where = text::path_text(path);
  auto bytes = os::read_file(path);
  if (!bytes)
    return std::unexpected(os::error(fmt::format("读取画面失败：{}", where), bytes.error()));
  if (auto utf8 = detail::check_utf8(*bytes); !utf8)
    return std::unexpected(std::move(utf8.error()).context(fmt::format("读取画面失败：{}", where)));
  auto screen = quarn_core::screen::read_screen_text(*bytes);
  if (!screen)
    return std::unexpected(
        screen.error().to_error().context(fmt::format("解析画面 JSON 失败：{}", where)));
  return std::move(*screen);
}

quarn_core::Result<std::optional<Screen>> load_screen(const fs::path& data_dir,
                                                      std::string_view id) {
  auto path = screen_file_path(data_dir, id);
  if (!path || !regular_file_at(*path)) return std::optional<Screen>{};
  auto screen = read_screen_file(*path);
  if (!screen) return std::unexpected(std::move(screen.error()));
  return std::optional<Screen>(std::move(*screen));
}

quarn_core::Result<std::vector<ScreenSummary>> list_screen_summaries(const fs::path& data_dir) {
  const fs::path dir = data_dir / "project" / "screens";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::vector<ScreenSummary>{};

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("读取工程画面目录失败：{}", text::path_text(dir)), ec.value()));

  std::vector<ScreenSummary> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path() / "screen.json";
    if (!regular_file_at(file)) continue;
    auto screen = read_screen_file(file);
    if (!screen) {
      logging::logger("halvane::project")
          .warn("跳过损坏的画面文件 {}：{}", text::path_text(file), screen.error().message());
      continue;
    }
    out.push_back(screen->summary());
  }
  // The loop also ends when advancing fails; that error ends the call as it is.
  if (ec) return std::unexpected(os::error(ec.value()));
  std::stable_sort(out.begin(), out.end(),
                   [](const ScreenSummary& a, const ScreenSummary& b) { return a.id < b.id; });
  return out;
}

quarn_core::Result<std::vector<Screen>> load_all_screens(const fs::path& data_dir) {
  auto summaries = list_screen_summaries(data_dir);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  std::vector<Screen> out;
  out.reserve(summaries->size());
  for (const auto& s : *summaries) {
    auto screen = load_screen(data_dir, s.id);
    if (!screen) return std::unexpected(std::move(screen.error()));
    if (*screen) out.push_back(std::move(**screen));
  }
  return out;
}

}  // namespace halvane::project
