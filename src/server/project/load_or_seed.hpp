#pragma once
// Internal to the project store: the load-or-seed step every project file
// loader shares, generic over the file and the generator of its default.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "server/logging/init.hpp"
#include "server/project/file_kinds.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project::detail {

[[nodiscard]] inline bool regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

template <class T>
void warn_generation(const FileKind<T>& kind, const quarn_core::Error& error) {
  logging::logger("halvane::project").warn("{}{}", kind.generate, error.joined());
}

// Load or seed. A regular file is read and returned (after `after_read`).
// Otherwise the default is built; an empty one is returned as it is, a
// non-empty one written create-only. When that write finds the name taken,
// the file is looked at once more: a file that appeared meanwhile is read, a
// path that still holds no regular file (a folder of that name, say) gives
// the unsaved default, since looking again would find the same thing forever.
template <class T>
[[nodiscard]] quarn_core::Result<T> load_or_seed(const std::filesystem::path& data_dir,
                                                 const FileKind<T>& kind,
                                                 const std::function<T()>& build_default,
                                                 const std::function<void(T&)>& after_read) {
  const std::filesystem::path path = file_path(data_dir, kind);
  auto read = [&]() -> quarn_core::Result<T> {
    auto records = read_project_file(path, kind);
    if (records && after_read) after_read(*records);
    return records;
  };

  if (regular_file_at(path)) return read();

  T fallback = build_default();
  if (kind.empty(fallback)) return fallback;
  kind.sort(fallback);
  auto text = kind.document(fallback);
  if (!text) return std::unexpected(std::move(text.error()).context(std::string(kind.encode)));
  text->push_back('\n');

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write
  auto written = quarn_core::fs::write_file_atomic(path, *text, false);
  if (!written) {
    warn_generation(kind, written.error());
    return fallback;
  }
  if (*written) return fallback;

  if (regular_file_at(path)) return read();
  warn_generation(kind,
                  quarn_core::Error(fmt::format("{} 已存在但不是普通文件", text::path_text(path))));
  return fallback;
}

}  // namespace halvane::project::detail
