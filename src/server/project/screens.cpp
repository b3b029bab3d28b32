#include "server/project/screens.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_map>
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
    return std::unexpected(
        std::move(bytes.error()).context(fmt::format("读取画面失败：{}", where)));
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

namespace {

// A screen file that read, with the name of the folder it stands in.
struct Listed {
  std::string folder;
  Screen screen;
};

// Every readable <entry>/screen.json of project/screens, in folder order.
quarn_core::Result<std::vector<Listed>> read_screens_folder(const fs::path& data_dir) {
  const fs::path dir = data_dir / "project" / "screens";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::vector<Listed>{};

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("读取工程画面目录失败：{}", text::path_text(dir)), ec.value()));

  std::vector<Listed> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path() / "screen.json";
    if (!regular_file_at(file)) continue;
    auto screen = read_screen_file(file);
    if (!screen) {
      logging::logger("halvane::project")
          .warn("跳过损坏的画面文件 {}：{}", text::path_text(file), screen.error().message());
      continue;
    }
    out.push_back({it->path().filename().native(), std::move(*screen)});
  }
  // The loop also ends when advancing fails; that error ends the call as it is.
  if (ec) return std::unexpected(os::error(ec.value()));
  return out;
}

// Indexes into `listed` by screen id in byte order, equal ids in folder order.
std::vector<std::size_t> by_id(const std::vector<Listed>& listed) {
  std::vector<std::size_t> order(listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return listed[a].screen.id < listed[b].screen.id;
  });
  return order;
}

}  // namespace

quarn_core::Result<std::vector<ScreenSummary>> list_screen_summaries(const fs::path& data_dir) {
  auto listed = read_screens_folder(data_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<ScreenSummary> out;
  out.reserve(listed->size());
  for (const std::size_t i : by_id(*listed)) out.push_back((*listed)[i].screen.summary());
  return out;
}

// Each listed id is loaded from the folder that id names. When the listing has
// just read that very folder, its screen is taken instead of reading the file
// a second time; any other id goes through load_screen.
quarn_core::Result<std::vector<Screen>> load_all_screens(const fs::path& data_dir) {
  auto listed = read_screens_folder(data_dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::unordered_map<std::string_view, std::size_t> by_folder;
  for (std::size_t i = 0; i < listed->size(); ++i) by_folder.emplace((*listed)[i].folder, i);

  const std::vector<std::size_t> order = by_id(*listed);
  constexpr std::size_t NOT_LISTED = static_cast<std::size_t>(-1);
  std::vector<std::size_t> source(order.size(), NOT_LISTED);
  std::vector<std::size_t> uses(listed->size(), 0);
  // Kept apart: a screen moved out below may be the one an id came from.
  std::vector<std::string> ids(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    ids[k] = (*listed)[order[k]].screen.id;
    auto path = screen_file_path(data_dir, ids[k]);
    if (!path) continue;  // load_screen gives none for such an id
    const auto found = by_folder.find(path->parent_path().filename().native());
    if (found == by_folder.end()) continue;
    source[k] = found->second;
    ++uses[found->second];
  }

  std::vector<Screen> out;
  out.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (source[k] != NOT_LISTED) {
      Listed& from = (*listed)[source[k]];
      // Equal ids share one folder; the last of them takes the screen itself.
      if (--uses[source[k]] == 0)
        out.push_back(std::move(from.screen));
      else
        out.push_back(from.screen);
      continue;
    }
    auto screen = load_screen(data_dir, ids[k]);
    if (!screen) return std::unexpected(std::move(screen.error()));
    if (*screen) out.push_back(std::move(**screen));
  }
  return out;
}

}  // namespace halvane::project
