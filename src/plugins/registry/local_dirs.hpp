#pragma once
// The folders on this computer whose sub-folders are offered as plugins
// under development, kept in `<plugins>/.local-sources.json` as canonical
// absolute paths in the order they were added. Every call blocks on file
// work; changes of the list are serialised per plugins folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "platform/environment.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::registry {

inline constexpr std::size_t kMaxLocalDirs = 10;

// The body that names one folder to scan or to stop scanning.
struct ForgetDirReq {
  std::string path;
};

constexpr auto record_table(std::type_identity<ForgetDirReq>) {
  namespace r = quarn_core::record;
  using R = ForgetDirReq;
  return r::table<R>("ForgetDirReq", r::required("path", &R::path));
}

// The list. Never fails: a malformed file reads as empty and stays as it is;
// a missing or unreadable one is seeded from the folders that installed
// plugins came from, and written when that found any.
[[nodiscard]] std::vector<std::string> local_dirs(const store::PluginPaths& paths);

// Adds a folder as the user typed it ("~/" taken from the environment's home
// folder). Refusals are invalid_input, with the text shown to the user.
[[nodiscard]] quarn_core::Status add_local_dir(
    const store::PluginPaths& paths, std::string_view text,
    const quarn_platform::Environment& env = quarn_platform::Environment::process());

// Stops scanning the folder written exactly as the list holds it.
[[nodiscard]] quarn_core::Status forget_local_dir(const store::PluginPaths& paths,
                                                  std::string_view text);

// After an install from a folder on this computer: scans the folder it lies
// in from now on, dropping the oldest when the list is full. Reports nothing.
void remember_local_dir(const store::PluginPaths& paths, const std::filesystem::path& folder);

// Writes the list pretty through the atomic writer. An existing file that
// does not read is kept as ".local-sources.json.bad-<stamp>" first.
[[nodiscard]] quarn_core::Status save_local_dirs(const store::PluginPaths& paths,
                                                 const std::vector<std::string>& dirs);

}  // namespace quarn_plugins::registry
