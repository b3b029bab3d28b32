#include "server/update/package_unzip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs/zip_names.hpp"

namespace halvane::update {

namespace {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::ErrorKind;

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

constexpr const char* kUnpackFailed = "解开安装包失败";

std::unexpected<Error> unpack_failed(std::string cause) {
  return std::unexpected(Error(ErrorKind::invalid_input, std::move(cause)).context(kUnpackFailed));
}

std::unexpected<Error> unsafe(const std::string& name) {
  return quarn_core::fail(ErrorKind::invalid_input,
                          fmt::format("解开安装包失败：包里有不安全的路径（{}）", name));
}

struct Entry {
  zip_uint64_t index = 0;
  std::string name;               // without a trailing slash
  std::vector<std::string> parts;  // its components below the target folder
  bool directory = false;
  bool link = false;
  mode_t mode = 0;  // the permission bits, when the package kept Unix modes
  bool has_mode = false;
};

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The components of a name kept inside the target, or none when the name is
// absolute or climbs out.
std::optional<std::vector<std::string>> inside_parts(std::string_view name) {
  if (name.starts_with('/') || name.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : fs::path(std::string(name))) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(p);
  }
  return parts;
}

// A link's target, resolved from the link's folder without touching the
// disk, stays inside and passes through no other link of the package: after
// one, a ".." climbs from where that link really leads, which a lexical walk
// cannot see.
bool link_stays_inside(const Entry& link, std::string_view target,
                       const std::set<std::string>& links) {
  // create_symlink stops at a NUL, so the link made would not be the one judged.
  if (target.empty() || target.starts_with('/') || target.find('\0') != std::string_view::npos)
    return false;
  std::vector<std::string> at(link.parts.begin(), link.parts.end() - 1);
  for (const auto& part : fs::path(std::string(target))) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (!at.empty() && links.contains(joined(at, at.size()))) return false;
    if (p == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(p);
  }
  return true;
}

// A link's target is a path, never longer than the system takes one.
constexpr std::uint64_t kMaxLinkTarget = PATH_MAX;

quarn_core::Result<std::string> read_link_target(zip_t* za, const Entry& e) {
  std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(za, e.index, 0));
  if (!f) return unpack_failed(zip_strerror(za));
  std::string out;
  char buffer[4096];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buffer, sizeof buffer);
    if (n < 0) return unpack_failed(zip_file_strerror(f.get()));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxLinkTarget) return unsafe(e.name);
  }
  return out;
}

quarn_core::Status write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unpack_failed(std::system_category().message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The entry's bytes go to the file as they inflate, one buffer at a time: an
// entry of any size costs no more memory than a small one.
quarn_core::Status write_file(zip_t* za, const Entry& e, const fs::path& path, mode_t mode) {
  std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(za, e.index, 0));
  if (!f) return unpack_failed(zip_strerror(za));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return unpack_failed(std::system_category().message(errno));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      return unpack_failed(zip_file_strerror(f.get()));
    }
    if (n == 0) break;
    if (auto written = write_all(fd, buffer.data(), static_cast<std::size_t>(n)); !written) {
      ::close(fd);
      return written;
    }
  }
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return unpack_failed(std::system_category().message(err));
  }
  if (::close(fd) != 0) return unpack_failed(std::system_category().message(errno));
  return {};
}

}  // namespace

quarn_core::Status unzip_package(const fs::path& package, const fs::path& into) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unpack_failed(std::system_category().message(errno));
  // A second descriptor for the raw names: libzip closes the one it is given.
  const int names_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct NamesFdCloser {
    int fd;
    ~NamesFdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } names_fd_closer{names_fd};
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!za) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return unpack_failed(std::move(text));
  }

  // Every entry is read and judged before anything is written.
  std::vector<Entry> entries;
  std::set<std::string> links;
  const zip_int64_t count = std::max<zip_int64_t>(zip_get_num_entries(za.get(), 0), 0);
  // libzip shows a NUL in a name as a blank; the stored names still hold it.
  const auto stored =
      names_fd < 0 ? std::nullopt
                   : quarn_core::fs::stored_zip_names(names_fd, static_cast<std::uint64_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), e.index, ZIP_FL_ENC_GUESS);
    if (!raw) return unpack_failed(zip_strerror(za.get()));
    std::string name = raw;
    if (stored && (*stored)[static_cast<std::size_t>(i)].find('\0') != std::string::npos)
      return unsafe(name);
    e.directory = name.ends_with('/');
    auto parts = inside_parts(name);
    if (!parts) return unsafe(name);
    if (parts->empty()) continue;
    e.parts = std::move(*parts);
    e.name = joined(e.parts, e.parts.size());
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), e.index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
      const auto mode = static_cast<mode_t>(attributes >> 16);
      e.link = S_ISLNK(mode);
      e.directory = e.directory || S_ISDIR(mode);
      e.mode = mode & 07777;
      e.has_mode = true;
    }
    if (e.link) links.insert(e.name);
    entries.push_back(std::move(e));
  }
  std::vector<std::pair<const Entry*, std::string>> link_targets;
  for (const Entry& e : entries) {
    // Nothing is written through a link: links are made last and no entry
    // lies below one.
    for (std::size_t n = 1; n < e.parts.size(); ++n)
      if (links.contains(joined(e.parts, n))) return unsafe(e.name);
    if (!e.link) continue;
    auto target = read_link_target(za.get(), e);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!link_stays_inside(e, *target, links)) return unsafe(e.name);
    link_targets.emplace_back(&e, std::move(*target));
  }

  std::error_code ec;
  for (const Entry& e : entries) {
    if (e.link) continue;
    const fs::path path = into / fs::path(e.name);
    const fs::path folder = e.directory ? path : path.parent_path();
    fs::create_directories(folder, ec);
    if (ec) return unpack_failed(ec.message());
    if (e.directory) {
      if (e.has_mode) fs::permissions(path, static_cast<fs::perms>(e.mode | 0700), ec);
      continue;
    }
    if (auto written = write_file(za.get(), e, path, e.has_mode ? e.mode : 0644); !written)
      return written;
  }
  for (const auto& [e, target] : link_targets) {
    const fs::path path = into / fs::path(e->name);
    fs::create_directories(path.parent_path(), ec);
    if (!ec) fs::create_symlink(target, path, ec);
    if (ec) return unpack_failed(ec.message());
  }
  return {};
}

}  // namespace halvane::update
