#include "server/update/install_layer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "server/text/path_text.hpp"

namespace halvane::update {

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;

quarn_core::Result<fs::path> development_mode() {
  return quarn_core::fail(ErrorKind::conflict, std::string(kDevelopmentMode));
}

// The real path when it can be had, else the path as given.
fs::path real_path(const fs::path& exe) {
  std::error_code ec;
  fs::path real = fs::canonical(exe, ec);
  return ec ? exe : real;
}

// The running program's path, resolved, or why the system cannot tell it.
quarn_core::Result<fs::path> running_program(const quarn_platform::ExePath& exe) {
  if (!exe)
    return std::unexpected(quarn_core::Error(ErrorKind::internal, exe.error().message())
                               .context("找不到当前程序路径"));
  return real_path(*exe);
}

// The two checks on where an installation lies.
quarn_core::Result<fs::path> replaceable(const fs::path& install, const WriteTest& write_test) {
  const fs::path parent = install.parent_path();
  if (parent.empty() || parent == install)
    return quarn_core::fail(ErrorKind::conflict, "找不到应用所在目录");
  if (!write_test(parent))
    return quarn_core::fail(
        ErrorKind::forbidden,
        fmt::format("没有权限改写 {}，请手动下载新版安装", text::path_text(parent)));
  return install;
}

class LinuxInstallLayer final : public InstallLayer {
 public:
  explicit LinuxInstallLayer(WriteTest write_test) : write_test_(std::move(write_test)) {}

  std::string_view platform_key() const override { return linux_platform_key(); }
  std::string_view bundle_name() const override { return "Halvane"; }
  fs::path program_in(const fs::path& bundle) const override { return bundle / kProgramName; }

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

 private:
  WriteTest write_test_;
};

}  // namespace

bool can_write(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

std::string_view linux_platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::shared_ptr<const InstallLayer> linux_install_layer(WriteTest write_test) {
  return std::make_shared<LinuxInstallLayer>(std::move(write_test));
}

std::shared_ptr<const InstallLayer> install_layer() { return linux_install_layer(); }

namespace macos {

fs::path program_in(const fs::path& bundle) {
  return bundle / "Contents" / "MacOS" / kProgramName;
}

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
  if (name == ".." || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app")
    return development_mode();
  fs::path bundle = real_exe.root_path();
  for (std::size_t i = 0; i + 3 < parts.size(); ++i) bundle /= parts[i];
  if (bundle.parent_path().empty() || bundle.parent_path() == bundle)
    return quarn_core::fail(ErrorKind::conflict, "找不到应用所在目录");
  return bundle;
}

}  // namespace macos

}  // namespace halvane::update
