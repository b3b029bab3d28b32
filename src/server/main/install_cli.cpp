/*
 * Creates or refreshes the "quarn" symbolic link and reports the outcome as a result record.
 * install_cli finds the running program, install_cli_result does the file system work, and the
 * record is printed as one JSON line on success and failure alike. What already stands at the
 * link's path decides between keeping, replacing and creating.
 */
#include "server/main/install_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/record/write.hpp"
#include "platform/exe_path.hpp"
#include "server/cli/dir_in_path.hpp"
#include "server/os/os_error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::main {

namespace fs = std::filesystem;

namespace {

InstallCliResult failure(std::string message) {
  InstallCliResult r;
  r.error = std::move(message);
  return r;
}

// Nothing was changed, yet this is a success: `ok` is true, so the exit status is 0.
InstallCliResult kept(const fs::path& link) {
  InstallCliResult r;
  r.ok = true;
  r.changed = false;
  r.path = text::path_text(link);
  return r;
}

std::optional<std::string> read_link(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.native();
}

}  // namespace

std::string InstallCliResult::to_json() const { return quarn_core::record::to_compact(*this); }

InstallCliResult install_cli_result(const std::optional<fs::path>& dir, bool if_missing,
                                    const Environment& env,
                                    const quarn_core::Result<fs::path>& program) {
  if (!program) return failure(fmt::format("找不到本程序路径：{}", program.error().joined()));
  const auto home = env.raw("HOME");
  if (!home) return failure("找不到用户目录（HOME）");

  const fs::path folder = dir ? *dir : fs::path(*home) / ".local/bin";
  const fs::path link = folder / "quarn";
  const std::string link_text = text::path_text(link);

  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a dangling link as missing.
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      InstallCliResult r = kept(link);
      r.note = "那里已经有一个不是链接的 quarn，没动它";
      return r;
    }
    const auto target = read_link(link);
    if (!target && if_missing) {
      InstallCliResult r = kept(link);
      // Sets the outer optional and leaves the inner one empty, which is the null target in the
      // JSON line.
      r.target.emplace();
      return r;
    }
    if (target) {
      // Compares the stored link text with the program path, so a relative target that leads to
      // the same program does not count as current here.
      const bool current = cli::same_path_components(*target, program->native());
      // Following the link itself resolves a relative target from the
      // link's folder, where the system resolves it too.
      struct stat target_st {};
      const bool exists = ::stat(link.c_str(), &target_st) == 0;
      // With if_missing, a link to another program is kept as long as its target exists; a
      // dangling one is still replaced. Without it, only a current link survives.
      if (current || (if_missing && exists)) {
        InstallCliResult r = kept(link);
        r.target = text::path_text(*target);
        return r;
      }
    }
    // symlink fails when the name is taken, so the old link has to go first.
    if (::unlink(link.c_str()) != 0)
      return failure(fmt::format("换不了旧链接 {}：{}", link_text, os::error_text(errno)));
  }

  std::error_code ec;
  // Reached only when a link has to be made, so the cases that keep an entry never create folders.
  fs::create_directories(folder, ec);
  if (ec) return failure(fmt::format("建不了 {}：{}", text::path_text(folder), ec.message()));
  if (::symlink(program->c_str(), link.c_str()) != 0)
    return failure(fmt::format("建不了链接 {}：{}", link_text, os::error_text(errno)));

  InstallCliResult r;
  r.ok = true;
  r.changed = true;
  r.path = link_text;
  r.target = text::path_text(*program);
  // A folder outside PATH, or an unset PATH, only adds a note; the installation still succeeds.
  const auto path_value = env.raw("PATH");
  if (!path_value || !cli::dir_in_path(folder, *path_value))
    r.note = fmt::format("{} 不在 PATH 里，加进去后才能直接敲 quarn", text::path_text(folder));
  return r;
}

int install_cli(const std::optional<fs::path>& dir, bool if_missing, const Environment& env,
                std::ostream& out) {
  auto exe = quarn_platform::exe_path();
  // A failed path lookup is passed on as an error value, so that it too ends up in the printed
  // JSON line.
  quarn_core::Result<fs::path> program = exe ? quarn_core::Result<fs::path>(std::move(*exe))
                                             : std::unexpected(quarn_core::Error(exe.error().message()));
  const InstallCliResult r = install_cli_result(dir, if_missing, env, program);
  out << r.to_json() << '\n';
  return r.ok ? 0 : 1;
}

}  // namespace halvane::main
