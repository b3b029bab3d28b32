#pragma once
// Turning an install source (a folder, or a .zip file) into one folder that
// holds plugin.json at its top. A folder is used where it stands and never
// written to; an archive is unpacked into a fresh folder below
// `<plugins>/.staging`, which lives exactly as long as the Staged value that
// owns it. Nothing sweeps `.staging`: folders of a crash stay. Every call
// blocks on file work and takes no lock.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::store {

inline constexpr std::string_view kSourceMissing = "找不到插件来源：{}";
inline constexpr std::string_view kSourceIsLink = "插件来源不能是符号链接：{}";
inline constexpr std::string_view kSourceNotFolderOrZip = "插件来源只能是文件夹或 .zip 压缩包：{}";
inline constexpr std::string_view kNoManifest = "在 {} 里没找到 plugin.json";

// `<plugins_dir>/.staging/<kind>-<%Y%m%d%H%M%S>-<pid>-<seq>` in the clock's
// local time; `seq` is a process-wide counter from 1, so two calls never
// give one name. Only computes the path.
[[nodiscard]] std::filesystem::path staging_dir(
    const std::filesystem::path& plugins_dir, std::string_view kind,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// A staged source: `root` holds plugin.json. `staging` is set only for an
// unpacked archive (root lies inside it); the last holder removes it,
// ignoring errors.
struct Staged {
  std::filesystem::path root;
  std::optional<std::filesystem::path> staging;

  Staged(std::filesystem::path root_dir, std::optional<std::filesystem::path> owned);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();
};

// A folder gives its manifest root; a file whose extension (after the last
// ".", a leading one aside) is "zip" in any case is unpacked into a new
// "unzip" staging folder; a symbolic link, whatever it points to, and
// anything else are refused. No staging folder of the call survives a failure.
[[nodiscard]] quarn_core::Result<Staged> stage_source(const PluginPaths& paths,
                                                      const std::filesystem::path& source);

// `dir` when it holds plugin.json, else its only candidate sub-folder (a
// folder, links followed, with a UTF-8 name that neither starts with "."
// nor is "__MACOSX") when that holds it. One level deep only.
[[nodiscard]] quarn_core::Result<std::filesystem::path> find_manifest_root(
    const std::filesystem::path& dir);

}  // namespace quarn_plugins::store
