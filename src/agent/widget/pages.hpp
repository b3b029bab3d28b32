#pragma once
// Drawings stored as offline pages in the data directory's `widgets` folder,
// the newest 50 kept. A page is rebuilt from its stored drawing with the
// current template whenever it is served. Every call here but `document` and
// `widget_slug` touches files: not on an event loop.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace quarn_agent::widget {

inline constexpr std::size_t kKeptPages = 50;
inline constexpr std::size_t kTitleChars = 40;
inline constexpr std::size_t kSlugChars = 24;
inline constexpr std::string_view kMissingPage = "找不到该画图记录（系统最多保留最近 50 张对话画图）";

struct SavedWidget {
  std::string id;
  std::string title;  // trimmed, at most 40 characters
  std::filesystem::path path;
  std::int64_t created_ms = 0;
};

// Letters and digits of the first 24 characters of the trimmed title, every
// other run as one "_", none at the ends; "widget" when nothing is left.
[[nodiscard]] std::string widget_slug(std::string_view title);

// Checks, writes a new page (never over an existing name or through a link)
// and prunes to the newest 50. Refusals are invalid_input, file failures internal.
[[nodiscard]] quarn_core::Result<SavedWidget> save_in(
    const std::filesystem::path& dir, std::string_view title, std::string_view widget_code,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The folder's "*.html" entries (".html" itself has no extension).
[[nodiscard]] std::vector<std::filesystem::path> list_widget_files(const std::filesystem::path& dir);

// `<dir>/<id>.html` when it is a regular file and the id cannot leave the folder.
[[nodiscard]] std::optional<std::filesystem::path> path_in(const std::filesystem::path& dir,
                                                           std::string_view id);

// The page to serve, rebuilt with the current template; a file without the
// body markers as it is. Not found for a refused id or a missing or non-UTF-8 file.
[[nodiscard]] quarn_core::Result<std::string> read_in(const std::filesystem::path& dir,
                                                      std::string_view id);

// The whole page around a drawing.
[[nodiscard]] std::string document(std::string_view title, std::string_view fragment);

// Whether pages that name `Chart` carry the chart library (a build without
// Node has none).
[[nodiscard]] bool chart_library_embedded();

}  // namespace quarn_agent::widget
