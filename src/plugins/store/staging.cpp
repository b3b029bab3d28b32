/*
 * Turns an install source into a folder with plugin.json at its top. stage_source inspects the
 * source without following a link: a folder goes straight to find_manifest_root, while a zip file
 * is unpacked into a new path from staging_dir and then searched the same way. The Staged value it
 * returns owns the unpacked folder and deletes it when destroyed, so the root of an archive must
 * not be used after that value is gone.
 */
#include "plugins/store/staging.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "core/async/loop_thread.hpp"
#include "core/os/os_error.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"
#include "plugins/store/unzip.hpp"

namespace quarn_plugins::store {

namespace {

namespace fs = std::filesystem;
using quarn_core::ErrorKind;
using quarn_core::text::path_text;

std::atomic<std::uint64_t> STAGING_SEQ{0};

// Follows links, so a plugin.json that links to a regular file counts; an error counts as no.
bool is_regular_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The text after the last "." of the name; none when that "." is its first
// character or there is none.
bool has_zip_extension(const fs::path& source) {
  const std::string name = source.filename().native();
  const std::size_t dot = name.rfind('.');
  // A file named just ".zip" is refused, while "a.b.ZIP" yields "ZIP" and passes.
  if (dot == std::string::npos || dot == 0) return false;
  return quarn_core::text::ascii_iequals(std::string_view(name).substr(dot + 1), "zip");
}

// `format` is checked only when called, so it must ask for no more than the one path; a second
// "{}" would throw.
quarn_core::Error refused(std::string_view format, const fs::path& p) {
  return quarn_core::Error(ErrorKind::invalid_input,
                           fmt::format(fmt::runtime(format), path_text(p)));
}

}  // namespace

fs::path staging_dir(const fs::path& plugins_dir, std::string_view kind,
                     const quarn_core::Clock& clock) {
  const quarn_core::LocalTime t = clock.local_now();
  // fetch_add returns the value before the addition, so the first call gets 1.
  const std::uint64_t seq = STAGING_SEQ.fetch_add(1) + 1;
  // Fields are zero-padded to a fixed width, so a time of 3:04:05 gives "030405".
  return plugins_dir / ".staging" /
         fmt::format("{}-{:04}{:02}{:02}{:02}{:02}{:02}-{}-{}", kind, t.year, t.month, t.day,
                     t.hour, t.minute, t.second, ::getpid(), seq);
}

Staged::Staged(fs::path root_dir, std::optional<fs::path> owned)
    : root(std::move(root_dir)), staging(std::move(owned)) {}

// A moved-from optional still counts as set, so the source's staging is reset explicitly; its
// destructor then has nothing to remove.
Staged::Staged(Staged&& other) noexcept
    : root(std::move(other.root)), staging(std::exchange(other.staging, std::nullopt)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    // Holds the folder owned so far and removes it at the end of this block, after the new values
    // are in place.
    Staged old(std::move(*this));
    root = std::move(other.root);
    staging = std::exchange(other.staging, std::nullopt);
  }
  return *this;
}

Staged::~Staged() {
  if (!staging) return;
  std::error_code ec;
  fs::remove_all(*staging, ec);
}

quarn_core::Result<fs::path> find_manifest_root(const fs::path& dir) {
  quarn_core::assert_not_on_loop("directory listing");
  if (is_regular_followed(dir / "plugin.json")) return dir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  std::optional<fs::path> only;
  std::size_t candidates = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.starts_with('.') || name == "__MACOSX" || !quarn_core::text::is_valid_utf8(name))
      continue;
    std::error_code st_ec;
    if (!fs::is_directory(it->path(), st_ec)) continue;  // unreadable entries pass too
    ++candidates;
    only = it->path();
  }
  // Two candidates are refused even when just one holds plugin.json, so the result never depends
  // on the listing order.
  if (candidates == 1 && is_regular_followed(*only / "plugin.json")) return *only;
  return std::unexpected(refused(kNoManifest, dir));
}

quarn_core::Result<Staged> stage_source(const PluginPaths& paths, const fs::path& source) {
  quarn_core::assert_not_on_loop("plugin source staging");
  std::error_code ec;
  fs::file_status st;
  // System calls stop at a NUL and would look at a shorter path, so such a source is reported as
  // missing without a look at the disk.
  if (source.native().find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    st = fs::symlink_status(source, ec);
  }
  if (ec || st.type() == fs::file_type::not_found) {
    // A not_found status may come without an error code, and the message needs one.
    const int err = ec ? ec.value() : ENOENT;
    return std::unexpected(quarn_core::os::error(err).context(
        ErrorKind::not_found, fmt::format(fmt::runtime(kSourceMissing), path_text(source))));
  }
  if (st.type() == fs::file_type::directory) {
    auto root = find_manifest_root(source);
    if (!root) return std::unexpected(std::move(root.error()));
    // No owned folder here, so the destructor leaves the user's own source alone.
    return Staged(std::move(*root), std::nullopt);
  }
  if (st.type() == fs::file_type::symlink) return std::unexpected(refused(kSourceIsLink, source));
  // Only a regular file is opened: a pipe named x.zip would block the read.
  if (st.type() != fs::file_type::regular || !has_zip_extension(source))
    return std::unexpected(refused(kSourceNotFolderOrZip, source));

  const fs::path staging = staging_dir(paths.plugins_dir, "unzip", *paths.clock);
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));
  // From here the value owns the folder, so every failure below removes it.
  Staged staged(staging, staging);
  if (auto unpacked = unzip_checked(source, staging); !unpacked)
    return std::unexpected(std::move(unpacked.error()));
  auto root = find_manifest_root(staging);
  if (!root) return std::unexpected(std::move(root.error()));
  // The manifest may sit one level down: an archive holding only "demo/plugin.json" moves root to
  // "<staging>/demo", while staging still names the whole folder to delete.
  staged.root = std::move(*root);
  return staged;
}

}  // namespace quarn_plugins::store
