/*
 * Ties a downloaded package to the record of its origin and clears out old downloads.
 * read_download_meta gives the record only after the package's real path, its sidecar and its
 * digest have all passed, and any failure along the way looks the same to the caller: no record.
 * clean_old_downloads judges packages and sidecars separately, each by its own modification time.
 */
#include "plugins/registry/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <system_error>

#include "core/async/loop_thread.hpp"
#include "core/fs/read_file.hpp"
#include "core/hash/sha256.hpp"
#include "core/record/read.hpp"

namespace quarn_plugins::registry {

namespace {

namespace fs = std::filesystem;

// A package may be 100 MiB: it is hashed a chunk at a time, never held whole.
std::optional<std::string> file_sha256_hex(const fs::path& file) {
  quarn_core::assert_not_on_loop("file read");
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  quarn_core::hash::Sha256 hasher;
  std::array<char, 64 * 1024> buffer{};
  // The last read usually comes up short and ends the loop, yet its bytes still count: 100 KiB is
  // hashed as 64 KiB, then 36 KiB. Only bad() tells a read error from that normal end.
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto got = in.gcount();
    if (got > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) return std::nullopt;
  return hasher.finish_hex();
}

// Component by component, so "/a/registry-old" never lies inside "/a/registry".
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  // The folder itself is not inside itself: equal paths end together and give false.
  return i != inner.end();
}

}  // namespace

fs::path sidecar(const fs::path& package) {
  fs::path out = package;
  out += ".source.json";
  return out;
}

std::optional<DownloadMeta> read_download_meta(const store::PluginPaths& paths,
                                               const fs::path& package) {
  std::error_code ec;
  const fs::path dir = fs::canonical(paths.registry_download_dir(), ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(package, ec);
  if (ec) return std::nullopt;
  if (!lies_inside(real, dir)) return std::nullopt;
  // The sidecar is looked for beside the real file, so a link needs none of its own.
  const auto text = quarn_core::fs::read_whole_file(sidecar(real));
  if (!text) return std::nullopt;
  auto meta = quarn_core::record::from_text<DownloadMeta>(*text);
  if (!meta) return std::nullopt;
  // Hashing reads the whole package, so it comes after the cheaper checks.
  const auto digest = file_sha256_hex(real);
  if (!digest || *digest != meta->sha256) return std::nullopt;
  return std::move(*meta);
}

void clean_old_downloads(const fs::path& dir, std::chrono::system_clock::time_point now) {
  quarn_core::assert_not_on_loop("directory listing");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // An entry exactly kDownloadLifetime old stays; one any older goes.
    if (modified > now || now - modified <= kDownloadLifetime) continue;
    // unlink, not remove: a sub-folder is never removed.
    (void)::unlink(entry.c_str());
  }
}

}  // namespace quarn_plugins::registry
