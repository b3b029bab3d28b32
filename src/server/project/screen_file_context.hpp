#pragma once
// The wording of a failed screen-file write, shared by every writer of
// `screen.json`.

#include <filesystem>

#include <fmt/format.h>

#include "core/error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

// A success unchanged; an error under "保存画面文件失败：{path}".
template <class T>
[[nodiscard]] quarn_core::Result<T> save_screen_file_context(quarn_core::Result<T> written,
                                                             const std::filesystem::path& path) {
  return quarn_core::with_context(std::move(written),
                                  fmt::format("保存画面文件失败：{}", text::path_text(path)));
}

}  // namespace halvane::project
