#pragma once
// What the update needs to know of the system it runs on: the platform key of
// the release manifest, the shape of an installation and whether the running
// program lies in one it may replace. One interface, so another system's
// rules stand beside these; only the Linux layer is built.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "platform/exe_path.hpp"

namespace halvane::update {

class InstallLayer {
 public:
  virtual ~InstallLayer() = default;
  // The key of this build's package in the manifest's `platforms`.
  [[nodiscard]] virtual std::string_view platform_key() const = 0;
  // The name of an installation ("Halvane") and the program inside one.
  [[nodiscard]] virtual std::string_view bundle_name() const = 0;
  [[nodiscard]] virtual std::filesystem::path program_in(
      const std::filesystem::path& bundle) const = 0;
  // The installation that holds `exe` (the running program as the system
  // tells it) and that this process may replace, or why there is none.
  [[nodiscard]] virtual quarn_core::Result<std::filesystem::path> locate_install(
      const quarn_platform::ExePath& exe) const = 0;
};

// Written by the release packaging into the folder of an installed program.
inline constexpr std::string_view kInstallMarker = ".halvane-install";
inline constexpr std::string_view kProgramName = "halvane-bin";
inline constexpr std::string_view kDevelopmentMode =
    "不是从 Halvane 应用里运行的（开发模式），不能在线升级";

// Whether this process may write into a folder (an access test).
using WriteTest = std::function<bool(const std::filesystem::path& folder)>;
[[nodiscard]] bool can_write(const std::filesystem::path& folder);

// The Linux layer: the program is `<install folder>/halvane-bin` and the
// folder holds the regular file `.halvane-install`; the folder's parent must
// be writable.
[[nodiscard]] std::shared_ptr<const InstallLayer> linux_install_layer(WriteTest write_test = can_write);

// This build's layer.
[[nodiscard]] std::shared_ptr<const InstallLayer> install_layer();

// "linux-x86_64" or "linux-aarch64", by the processor this was built for.
[[nodiscard]] std::string_view linux_platform_key();

// The macOS rules, as data and pure functions of a path.
namespace macos {
inline constexpr std::string_view kPlatformKey = "darwin-x86_64";
inline constexpr std::string_view kBundleName = "Halvane.app";
[[nodiscard]] std::filesystem::path program_in(const std::filesystem::path& bundle);
// The bundle of `real_exe` (`<x>.app/Contents/MacOS/halvane-bin`, the last
// three components named freely but the program), or the development-mode
// text; "找不到应用所在目录" when the bundle has no parent.
[[nodiscard]] quarn_core::Result<std::filesystem::path> bundle_of(
    const std::filesystem::path& real_exe);
}  // namespace macos

}  // namespace halvane::update
