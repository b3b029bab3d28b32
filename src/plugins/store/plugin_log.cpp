/*
 * Appends to and reads back the per-plugin text logs. The writer creates the folder, moves an
 * oversized log aside and adds one finished line; the reader loads the file, keeps its tail and
 * splits that into lines. They share nothing but the file, and both give up quietly when log_file
 * yields no path for the id.
 */
#include "plugins/store/plugin_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/async/loop_thread.hpp"
#include "core/clock.hpp"
#include "core/fs/read_file.hpp"
#include "core/text/utf8.hpp"

namespace quarn_plugins::store {

namespace fs = std::filesystem;

void append_log(const PluginPaths& paths, std::string_view id, std::string_view text) {
  const auto file = paths.log_file(id);
  if (!file) return;
  quarn_core::assert_not_on_loop("file write");
  std::error_code ec;
  fs::create_directories(paths.log_dir, ec);
  // The size is taken before the append, so the line that carries a log past the limit still lands
  // in it and the next call moves it. A missing log sets ec, which skips the rename.
  if (const auto size = fs::file_size(*file, ec); !ec && size > kLogRotateBytes)
    fs::rename(*file, fs::path(file->native() + ".1"), ec);

  const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = quarn_core::local_date_time_text(paths.clock->local_now());
  line += ' ';
  std::string body = truncate_chars(text, kLogLineChars);
  // tail_log splits on LF, so a break left in the body would come back as extra lines.
  std::ranges::replace(body, '\r', ' ');
  std::ranges::replace(body, '\n', ' ');
  line += body;
  line += '\n';
  // One write call, so lines of concurrent writers never interleave.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

std::vector<std::string> tail_log(const PluginPaths& paths, std::string_view id, std::size_t n) {
  const auto file = paths.log_file(id);
  if (!file) return {};
  const auto bytes = quarn_core::fs::read_whole_file(*file);
  if (!bytes) return {};
  std::string_view kept = *bytes;
  // The cut can fall inside a line or a UTF-8 character, so the first line returned may be
  // partial.
  if (kept.size() > kLogTailBytes) kept.remove_prefix(kept.size() - kLogTailBytes);
  const std::string text = quarn_core::text::to_utf8_lossy(kept);

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_lf = end != std::string::npos;
    if (!has_lf) end = text.size();
    std::size_t stop = end;
    if (has_lf && stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(start, stop - start));
    // A final LF leaves start at text.size() and adds no empty line: "a\nb\n" gives "a" and "b".
    start = end + 1;
  }
  const std::size_t want = std::max<std::size_t>(n, 1);
  if (lines.size() > want)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(want));
  return lines;
}

}  // namespace quarn_plugins::store
