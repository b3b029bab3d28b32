#pragma once
// Downloaded packages waiting in the download folder, each beside a sidecar
// that records where it came from. The sidecar proves a package's origin to
// a later install only while the package lies in that folder with the
// recorded SHA-256; a day after a download the next one clears it away.
// Every call but sidecar() blocks on file work: not on a loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::registry {

// Entries of the download folder older than this go at the next clean-up.
inline constexpr std::chrono::seconds kDownloadLifetime{86400};

struct DownloadMeta {
  std::string source_id;
  std::string source_name;  // at download time
  std::string index_url;
  std::string zip_url;  // resolved, absolute
  std::string plugin_id;
  std::string version;  // as the index wrote it
  std::string sha256;   // of the stored package, lower-case hex
  std::uint64_t size = 0;
  bool insecure = false;  // the index or the package came over plain http

  friend bool operator==(const DownloadMeta&, const DownloadMeta&) = default;
};

// Every key required; unknown keys skipped.
constexpr auto record_table(std::type_identity<DownloadMeta>) {
  namespace r = quarn_core::record;
  using R = DownloadMeta;
  return r::table<R>("DownloadMeta", r::required("source_id", &R::source_id),
                     r::required("source_name", &R::source_name),
                     r::required("index_url", &R::index_url), r::required("zip_url", &R::zip_url),
                     r::required("plugin_id", &R::plugin_id), r::required("version", &R::version),
                     r::required("sha256", &R::sha256), r::required("size", &R::size),
                     r::required("insecure", &R::insecure));
}

// "<package>.source.json"; touches no file.
[[nodiscard]] std::filesystem::path sidecar(const std::filesystem::path& package);

// The record of a package in the download folder whose bytes still have the
// recorded SHA-256 (compared exactly, so upper-case digits never match);
// none on any failure. Paths are compared in their canonical forms, so a link
// from elsewhere to a package inside the folder counts.
[[nodiscard]] std::optional<DownloadMeta> read_download_meta(const store::PluginPaths& paths,
                                                             const std::filesystem::path& package);

// Deletes, as files, the entries of `dir` whose own modification time (a
// link's, not its target's) lies more than kDownloadLifetime before `now`.
// Sub-folders, future and unreadable times stay; failures are ignored.
void clean_old_downloads(
    const std::filesystem::path& dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quarn_plugins::registry
