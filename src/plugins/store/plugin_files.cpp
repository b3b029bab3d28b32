/*
 * Lists the files that make up a plugin, hashes them into a fingerprint, and looks up commands on
 * PATH. The fingerprint is built on the listing, so both see the same files, limits and skipped
 * names. Names are sorted on the way and the full list again at the end, which keeps the result
 * independent of the order the file system returns. The hooks are called just before a folder is
 * opened or a file is read.
 */
#include "plugins/store/plugin_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/async/loop_thread.hpp"
#include "core/hash/sha256.hpp"
#include "core/os/os_error.hpp"
#include "core/text/path_text.hpp"

namespace quarn_plugins::store {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSkippedAnywhere = {".git", ".venv", "__pycache__",
                                                              ".DS_Store"};
// Skipped only directly in the plugin folder: "state" at the top is left out, but "src/state" is
// listed.
constexpr std::array<std::string_view, 2> kSkippedAtRoot = {"state", "target"};

bool skipped(const std::string& name, bool at_root) {
  if (std::ranges::find(kSkippedAnywhere, name) != kSkippedAnywhere.end()) return true;
  return at_root && std::ranges::find(kSkippedAtRoot, name) != kSkippedAtRoot.end();
}

quarn_core::Error io_error(const std::error_code& ec) {
  return quarn_core::os::error(ec.value());
}

// Component by component, each compared bytewise.
bool path_less(const fs::path& a, const fs::path& b) {
  // Differs from comparing whole path texts: "a/b" comes before "a.b" because the component "a" is
  // a prefix of "a.b", while as text "." sorts before "/". The fingerprint depends on this order,
  // so changing it changes every fingerprint.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

struct Folder {
  fs::path full;
  fs::path rel;
  bool root;
};

}  // namespace

quarn_core::Result<FileList> list_files(const fs::path& dir, const WalkHooks& hooks) {
  quarn_core::assert_not_on_loop("directory listing");
  FileList out;
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack. Only the
  // starting folder carries the root flag.
  std::vector<Folder> stack{{dir, {}, true}};
  while (!stack.empty()) {
    const Folder folder = std::move(stack.back());
    stack.pop_back();
    if (hooks.before_folder) hooks.before_folder(folder.full);

    std::error_code ec;
    fs::directory_iterator it(folder.full, ec);
    if (ec)
      return std::unexpected(io_error(ec).context(
          fmt::format("读目录失败：{}", quarn_core::text::path_text(folder.full))));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().native());
    }
    // Makes the walk repeatable, so a folder with several problems reports the same one each time.
    std::ranges::sort(names);

    for (const std::string& name : names) {
      if (skipped(name, folder.root)) continue;
      const fs::path full = folder.full / name;
      const fs::path rel = folder.rel / name;
      // Does not follow links, so a link is seen as a link and refused below. Sockets, pipes and
      // devices match no branch and are silently left out.
      const fs::file_status st = fs::symlink_status(full, ec);
      if (ec) return std::unexpected(io_error(ec));
      if (fs::is_directory(st)) {
        stack.push_back({full, rel, false});
      } else if (fs::is_regular_file(st)) {
        const std::uintmax_t size = fs::file_size(full, ec);
        if (ec) return std::unexpected(io_error(ec));
        ++out.count;
        out.bytes += size;
        // Checked after each file, so the walk stops at the first one over a limit; reaching a
        // limit exactly is allowed.
        if (out.count > kMaxPluginFiles || out.bytes > kMaxPluginBytes)
          return std::unexpected(quarn_core::fail(
              quarn_core::ErrorKind::too_large,
              fmt::format("插件超过上限（{} 个文件 / 100 MB），检查是不是带进了编译产物或依赖缓存",
                          kMaxPluginFiles)));
        out.files.push_back(rel);
      } else if (fs::is_symlink(st)) {
        return std::unexpected(quarn_core::fail(
            quarn_core::ErrorKind::invalid_input,
            fmt::format("插件里有符号链接，不装：{}", quarn_core::text::path_text(rel))));
      }
    }
  }
  // Needed although names were sorted: a folder's own files are added before those of its
  // subfolders, and the subfolders come off the stack last first.
  std::ranges::sort(out.files, path_less);
  return out;
}

// Each file adds its relative path, a 0xff byte, its length in eight bytes and its content.
// Permissions and skipped names do not enter, so changing them leaves the fingerprint as it was.
quarn_core::Result<std::string> fingerprint(const fs::path& dir, const WalkHooks& hooks) {
  auto list = list_files(dir, hooks);
  if (!list) return std::unexpected(std::move(list.error()));
  quarn_core::assert_not_on_loop("hashing");
  quarn_core::hash::Sha256 hash;
  std::vector<char> buf(64 * 1024);
  for (const fs::path& rel : list->files) {
    const fs::path full = dir / rel;
    if (hooks.before_file) hooks.before_file(full);
    std::string name = rel.generic_string();
    std::ranges::replace(name, '\\', '/');
    // This byte never occurs in valid UTF-8, so it marks where the name ends and the length
    // begins.
    name.push_back('\xff');
    hash.update(name);

    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(quarn_core::os::error(
          fmt::format("读取文件失败：{}", quarn_core::text::path_text(full)), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(quarn_core::os::error(
          fmt::format("读取文件失败：{}", quarn_core::text::path_text(full)), err));
    }
    // The length goes first, so it is the length of what is read now.
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    std::array<char, 8> le{};
    // Least significant byte first on any machine: a length of 258 gives the bytes 2, 1 and six
    // zeros.
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    hash.update(std::string_view(le.data(), le.size()));
    std::uint64_t left = length;
    while (left > 0) {
      // Never asks for more than the announced length, so bytes appended meanwhile are not hashed.
      const ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read of 0 with bytes still due means the file became shorter, which sets no errno, so
        // EIO stands in.
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return std::unexpected(quarn_core::os::error(
            fmt::format("读取文件失败：{}", quarn_core::text::path_text(full)), err));
      }
      hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
  return hash.finish_hex();
}

std::optional<fs::path> find_on_path(std::string_view command) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a further colon the length is npos, and the piece is all that remains.
    const std::string_view piece = rest.substr(0, colon);
    // An empty entry means the current folder: "/usr/bin::/bin" searches /usr/bin, then ".", then
    // /bin.
    const fs::path folder = piece.empty() ? fs::path(".") : fs::path(piece);
    // Joining an absolute command gives that command unchanged, so it is then tested as it stands.
    const fs::path candidate = folder / fs::path(command);
    std::error_code ec;
    // Links are followed and the first regular file wins; execute permission is not looked at.
    if (fs::is_regular_file(fs::status(candidate, ec))) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace quarn_plugins::store
