#pragma once
// What the update needs to know of the system it runs on: the platform key of
// the release manifest, the shape of an installation and whether the running
// program lies in one it may replace. One interface, so another system's
// rules stand beside these; only the Linux layer is built.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/exe_path.hpp"

namespace halvane::update {

// How long each child may run before it and its group are killed.
struct ApplyLimits {
  std::chrono::milliseconds unpack{std::chrono::seconds(300)};
  std::chrono::milliseconds trial{std::chrono::seconds(30)};
  std::chrono::milliseconds verify{std::chrono::seconds(300)};
  std::chrono::milliseconds launcher_lookup{std::chrono::seconds(5)};
};

// "子进程超过 {} 秒没结束，已终止": a child killed at its limit.
[[nodiscard]] quarn_core::Error child_timed_out(std::chrono::milliseconds limit);

// What every replacement script is told.
struct ScriptArgs {
  std::filesystem::path app;     // the installation to replace
  std::filesystem::path fresh;   // the new installation in the staging folder
  std::filesystem::path backup;  // where the old one goes
  pid_t server_pid = 0;
  std::optional<pid_t> launcher_pid{};
  bool reopen = true;
};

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
  // tells it) and that this process may replace, or why there is none
  // (invalid_input: an apply is refused as asked).
  [[nodiscard]] virtual quarn_core::Result<std::filesystem::path> locate_install(
      const quarn_platform::ExePath& exe) const = 0;

  // --- replacing the installation; the calls below block ---
  // Unpacks the package file into `staging`.
  [[nodiscard]] virtual quarn_core::Status unpack(const std::filesystem::path& package,
                                                  const std::filesystem::path& staging) const = 0;
  // Checks what the system checks of a new installation before it runs.
  [[nodiscard]] virtual quarn_core::Status verify(const std::filesystem::path& bundle) const = 0;
  // The desktop launcher's process id when it started this server.
  [[nodiscard]] virtual std::optional<pid_t> launcher_pid() const = 0;
  // The process the replacement script waits for.
  [[nodiscard]] virtual pid_t server_pid() const = 0;
  // The time limits of the children the layer and the apply start.
  [[nodiscard]] virtual const ApplyLimits& limits() const = 0;
  // The shell that runs the replacement script.
  [[nodiscard]] virtual std::filesystem::path shell() const = 0;
  [[nodiscard]] virtual std::string_view script_name() const = 0;
  [[nodiscard]] virtual std::string_view script_text() const = 0;
  // The script's arguments after its own path.
  [[nodiscard]] virtual std::vector<std::string> script_args(
      const ScriptArgs& args) const = 0;
};


// Written by the release packaging into the folder of an installed program.
inline constexpr std::string_view kInstallMarker = ".halvane-install";
inline constexpr std::string_view kProgramName = "halvane-bin";
inline constexpr std::string_view kDevelopmentMode =
    "不是从 Halvane 应用里运行的（开发模式），不能在线升级";

// Whether this process may write into a folder (an access test).
using WriteTest = std::function<bool(const std::filesystem::path& folder)>;
[[nodiscard]] bool can_write(const std::filesystem::path& folder);

// What the Linux layer takes from the system, each replaceable by a test.
struct LinuxLayerSetup {
  WriteTest write_test = can_write;
  ApplyLimits limits{};
  std::filesystem::path shell = "/bin/sh";
  // Where `<pid>/comm` names a process.
  std::filesystem::path proc = "/proc";
  // This process's parent; getppid() when empty.
  std::function<pid_t()> parent_pid{};
  // getpid() when none.
  std::optional<pid_t> server_pid{};
  // The folder and arguments a restarted server is given again; this
  // process's own when none.
  std::optional<std::filesystem::path> work_dir{};
  std::optional<std::vector<std::string>> arguments{};
};

// The Linux layer: the program is `<install folder>/halvane-bin` and the
// folder holds the regular file `.halvane-install`; the folder's parent must
// be writable. Packages are unpacked in-process; nothing is verified beyond
// the signed manifest's digest.
[[nodiscard]] std::shared_ptr<const InstallLayer> linux_install_layer(WriteTest write_test = can_write);
[[nodiscard]] std::shared_ptr<const InstallLayer> linux_install_layer(LinuxLayerSetup setup);

// The name a launcher's process carries.
inline constexpr std::string_view kLauncherProgram = "halvane-app";
// The launcher's id when the trimmed command name `comm` of `parent` ends
// with the launcher's name.
[[nodiscard]] std::optional<pid_t> launcher_of(pid_t parent, std::string_view comm);

// The Linux replacement script and its arguments: the common six, then the
// server's working folder and its original arguments.
inline constexpr std::string_view kLinuxScriptName = "apply-linux.sh";
[[nodiscard]] std::string_view linux_script_text();
[[nodiscard]] std::vector<std::string> linux_script_args(const ScriptArgs& args,
                                                         const std::filesystem::path& work_dir,
                                                         const std::vector<std::string>& arguments);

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
// The script the macOS layer writes, and its six arguments
// (APP NEW BACKUP SERVER_PID LAUNCHER_PID REOPEN). A macOS layer would unpack
// with `/usr/bin/ditto -x -k`, verify with `/usr/bin/codesign --verify --deep
// --strict` and name the launcher with `/bin/ps -o comm= -p <ppid>`.
inline constexpr std::string_view kScriptName = "apply-macos.sh";
[[nodiscard]] std::string_view script_text();
[[nodiscard]] std::vector<std::string> script_args(const ScriptArgs& args);
}  // namespace macos

}  // namespace halvane::update
