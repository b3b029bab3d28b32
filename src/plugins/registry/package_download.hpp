#pragma once
// Fetching one plugin package that a subscribed source offers into the
// download folder: the newest problem-free entry of the source's cached
// index, checked against the index's size and SHA-256 and for the zip
// signature, stored beside its sidecar. Installs nothing and runs nothing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "plugins/registry/downloads.hpp"
#include "plugins/registry/sources.hpp"

namespace quarn_plugins::registry {

inline constexpr std::chrono::milliseconds kPackageRequestTimeout{120'000};

struct DownloadedPackage {
  DownloadMeta meta;
  std::filesystem::path package;  // inside the download folder; the sidecar beside it
};

// The byte cap of a package fetch: the declared size when it lies between 1
// and kMaxZipBytes - 1, else kMaxZipBytes.
[[nodiscard]] std::uint64_t package_cap(std::uint64_t declared_size);

// "<id>-<version, every character but ASCII letters, digits and "." as "_">-<stamp>.zip".
[[nodiscard]] std::string package_file_name(std::string_view plugin_id, std::string_view version,
                                            std::string_view stamp);

// Reads only local files until the entry is chosen; the network is used for
// the package alone. Both files go through the atomic writer, the package
// first, so a reader never meets half of either. The file work and the
// digest run on the blocking pool.
[[nodiscard]] quarn_core::Async<quarn_core::Result<DownloadedPackage>> download_package(
    PluginPaths paths, Surroundings around, std::string source_id, std::string plugin_id);

}  // namespace quarn_plugins::registry
