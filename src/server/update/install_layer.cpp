/*
 * Tells the updater how an installation on this platform is found, unpacked and replaced.
 * LinuxInstallLayer resolves the running program to its install folder, refuses one that cannot be
 * swapped, and supplies the script with its arguments; apply calls it through InstallLayer. What
 * it learns from the process can be replaced through LinuxLayerSetup. The macos functions work on
 * paths and arguments alone, and share the refusals and the first six script arguments with the
 * Linux side.
 */
#include "server/update/install_layer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "core/fs/read_file.hpp"
#include "core/text/white_space.hpp"
#include "server/text/path_text.hpp"
#include "server/update/package_unzip.hpp"

namespace halvane::update {

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

// Every failure of the install check refuses the apply as asked (400): this
// installation cannot replace itself.
quarn_core::Result<fs::path> development_mode() {
  return quarn_core::fail(ErrorKind::invalid_input, std::string(kDevelopmentMode));
}

// The real path when it can be had, else the path as given.
fs::path real_path(const fs::path& exe) {
  // canonical follows links, so a program started through a link leads to the folder it really
  // lies in. It fails when the path no longer exists; the given path then serves.
  std::error_code ec;
  fs::path real = fs::canonical(exe, ec);
  return ec ? exe : real;
}

// The running program's path, resolved, or why the system cannot tell it.
quarn_core::Result<fs::path> running_program(const quarn_platform::ExePath& exe) {
  if (!exe) {
    const std::error_code cause = exe.error();
    return std::unexpected(
        quarn_core::Error(ErrorKind::invalid_input, cause.message()).context("找不到当前程序路径"));
  }
  return real_path(*exe);
}

// The two checks on where an installation lies.
quarn_core::Result<fs::path> replaceable(const fs::path& install, const WriteTest& write_test) {
  // The script renames the installation, which changes entries of the parent folder, so the parent
  // is what must be writable. A bare relative name has an empty parent, and the root is its own
  // parent; neither can be swapped.
  const fs::path parent = install.parent_path();
  if (parent.empty() || parent == install)
    return quarn_core::fail(ErrorKind::invalid_input, "找不到应用所在目录");
  if (!write_test(parent))
    return quarn_core::fail(
        ErrorKind::invalid_input,
        fmt::format("没有权限改写 {}，请手动下载新版安装", text::path_text(parent)));
  return install;
}

// This process's arguments after the program's name, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  // The file holds the arguments each ended by a NUL. "halvane-bin\0--port\080\0" yields "--port"
  // and "80"; the name is skipped, and an empty argument is kept as an empty string. If the file
  // cannot be read the list is empty and the server is reopened without arguments.
  std::vector<std::string> out;
  const auto text = quarn_core::fs::read_whole_file("/proc/self/cmdline");
  if (!text) return out;
  std::size_t at = 0;
  bool first = true;
  while (at < text->size()) {
    const auto end = text->find('\0', at);
    const auto stop = end == std::string::npos ? text->size() : end;
    if (!first) out.emplace_back(text->substr(at, stop - at));
    first = false;
    at = stop + 1;
  }
  return out;
}

// The script changes to this folder before it reopens the server, so relative paths among the
// arguments keep their meaning. The root stands in when the folder cannot be told.
fs::path own_work_dir() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path("/") : here;
}

// Pid, working folder and arguments of the server are fixed at construction, so a later change of
// folder does not reach the script. The parent's pid is asked for at each call, because a process
// gets a new parent when its own ends.
class LinuxInstallLayer final : public InstallLayer {
 public:
  explicit LinuxInstallLayer(LinuxLayerSetup setup)
      : write_test_(std::move(setup.write_test)),
        limits_(setup.limits),
        shell_(std::move(setup.shell)),
        proc_(std::move(setup.proc)),
        parent_pid_(setup.parent_pid ? std::move(setup.parent_pid) : [] { return ::getppid(); }),
        server_pid_(setup.server_pid.value_or(::getpid())),
        work_dir_(setup.work_dir ? std::move(*setup.work_dir) : own_work_dir()),
        arguments_(setup.arguments ? std::move(*setup.arguments) : own_arguments()) {}

  std::string_view platform_key() const override { return linux_platform_key(); }
  std::string_view bundle_name() const override { return "Halvane"; }
  fs::path program_in(const fs::path& bundle) const override { return bundle / kProgramName; }

  // Both the program's name and the marker file beside it must fit before the folder counts as an
  // installation, since the whole folder is what the script moves away. A marker that is missing
  // or cannot be examined gives the development refusal.
  quarn_core::Result<fs::path> locate_install(const quarn_platform::ExePath& exe) const override {
    auto program = running_program(exe);
    if (!program) return program;
    if (program->filename() != kProgramName) return development_mode();
    const fs::path install = program->parent_path();
    std::error_code ec;
    // A folder of that name, or a link to one elsewhere, is no installation.
    if (!fs::is_regular_file(fs::symlink_status(install / kInstallMarker, ec)))
      return development_mode();
    return replaceable(install, write_test_);
  }

  quarn_core::Status unpack(const fs::path& package, const fs::path& staging) const override {
    return unzip_package(package, staging);
  }
  // Integrity rests on the signed manifest and the package's digest.
  quarn_core::Status verify(const fs::path&) const override { return {}; }

  // The name is read for the pid just obtained. If the launcher has ended, the new parent's name
  // fails the test and the script gets no pid to kill.
  std::optional<pid_t> launcher_pid() const override {
    const pid_t parent = parent_pid_();
    const auto comm = quarn_core::fs::read_whole_file(proc_ / std::to_string(parent) / "comm");
    if (!comm) return std::nullopt;
    return launcher_of(parent, *comm);
  }
  pid_t server_pid() const override { return server_pid_; }
  const ApplyLimits& limits() const override { return limits_; }
  fs::path shell() const override { return shell_; }
  std::string_view script_name() const override { return kLinuxScriptName; }
  std::string_view script_text() const override { return linux_script_text(); }
  std::vector<std::string> script_args(const ScriptArgs& args) const override {
    return linux_script_args(args, work_dir_, arguments_);
  }

 private:
  WriteTest write_test_;
  ApplyLimits limits_;
  fs::path shell_;
  fs::path proc_;
  std::function<pid_t()> parent_pid_;
  pid_t server_pid_;
  fs::path work_dir_;
  std::vector<std::string> arguments_;
};

// The order is the scripts' $1 to $6. A missing launcher is passed as an empty string and not left
// out, or `reopen` would slide into the launcher's place.
std::vector<std::string> common_args(const ScriptArgs& args) {
  return {args.app.string(),
          args.fresh.string(),
          args.backup.string(),
          std::to_string(args.server_pid),
          args.launcher_pid ? std::to_string(*args.launcher_pid) : std::string(),
          args.reopen ? "1" : "0"};
}

}  // namespace

// access answers for the real user and group ids, not the effective ones.
bool can_write(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// Fixed when the program is built. apply looks this key up in the manifest's platforms, so both
// must spell it alike.
std::string_view linux_platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// The `g` format drops trailing zeros: 1500 ms reads as 1.5 and 30000 ms as 30.
quarn_core::Error child_timed_out(std::chrono::milliseconds limit) {
  return quarn_core::Error(
      ErrorKind::unavailable,
      fmt::format("子进程超过 {:g} 秒没结束，已终止", static_cast<double>(limit.count()) / 1000.0));
}

// Sets the write test alone; the other fields keep the defaults of LinuxLayerSetup.
std::shared_ptr<const InstallLayer> linux_install_layer(WriteTest write_test) {
  LinuxLayerSetup setup;
  setup.write_test = std::move(write_test);
  return linux_install_layer(std::move(setup));
}

std::shared_ptr<const InstallLayer> linux_install_layer(LinuxLayerSetup setup) {
  return std::make_shared<LinuxInstallLayer>(std::move(setup));
}

// The kernel ends the name with a newline, which must be trimmed before the ending is compared.
std::optional<pid_t> launcher_of(pid_t parent, std::string_view comm) {
  if (!quarn_core::text::trim(comm).ends_with(kLauncherProgram)) return std::nullopt;
  return parent;
}

// The working folder becomes $7 and the server's own arguments follow from $8. The script shifts
// seven away, and what remains is passed to the reopened server unchanged.
std::vector<std::string> linux_script_args(const ScriptArgs& args, const fs::path& work_dir,
                                           const std::vector<std::string>& arguments) {
  auto out = common_args(args);
  out.push_back(work_dir.string());
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

std::shared_ptr<const InstallLayer> install_layer() { return linux_install_layer(); }

namespace macos {

fs::path program_in(const fs::path& bundle) {
  return bundle / "Contents" / "MacOS" / kProgramName;
}

// Takes /Applications/Halvane.app/Contents/MacOS/ plus the program: five components, the fourth
// from the end is "Halvane.app", and the result is /Applications/Halvane.app. With fewer than four
// components there is no place for a bundle.
quarn_core::Result<fs::path> bundle_of(const fs::path& real_exe) {
  // The components from the root down; the last three must be names.
  std::vector<fs::path> parts;
  for (const auto& part : real_exe.relative_path()) parts.push_back(part);
  if (parts.size() < 4) return development_mode();
  for (std::size_t i = parts.size() - 3; i < parts.size(); ++i)
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return development_mode();
  if (parts.back() != kProgramName) return development_mode();
  const std::string name = parts[parts.size() - 4].string();
  // The text after the last dot; a leading dot alone gives no extension.
  const auto dot = name.rfind('.');
  // "Halvane.app" passes; "app" has no dot, and ".app" has its only dot in front, so both are
  // refused.
  if (name == ".." || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app")
    return development_mode();
  fs::path bundle = real_exe.root_path();
  // Joins all but the last three components, which ends the path at the bundle itself. A relative
  // path that starts with the bundle leaves an empty parent and is refused below.
  for (std::size_t i = 0; i + 3 < parts.size(); ++i) bundle /= parts[i];
  if (bundle.parent_path().empty() || bundle.parent_path() == bundle)
    return quarn_core::fail(ErrorKind::invalid_input, "找不到应用所在目录");
  return bundle;
}

// Six arguments suffice here: the macOS script reopens the bundle with `open` and takes neither a
// working folder nor the server's arguments.
std::vector<std::string> script_args(const ScriptArgs& args) { return common_args(args); }

}  // namespace macos

}  // namespace halvane::update
