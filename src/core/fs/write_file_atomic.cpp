#include "core/fs/write_file_atomic.hpp"

#include "core/async/loop_thread.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/fs/fd_write.hpp"
#include "core/os/os_error.hpp"
#include "core/text/path_text.hpp"

namespace quarn_core::fs {

namespace stdfs = std::filesystem;

std::atomic<std::uint64_t> WRITE_COUNTER{0};

namespace {

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Closes and removes the temporary file on every path out unless released.
class TempFile {
 public:
  TempFile(stdfs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    close();
    if (remove_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void keep() { remove_ = false; }

 private:
  stdfs::path path_;
  int fd_;
  bool remove_ = true;
};

void sync_folder(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)sync_fd(fd);
  ::close(fd);
}

}  // namespace

namespace detail {

int write_all(int fd, std::string_view data) {
  constexpr std::size_t kMaxChunk = 2'147'483'647;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), kMaxChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace detail

const SyncCalls& system_sync_calls() {
  static const SyncCalls calls{.sync_file = &sync_fd, .sync_folder = &sync_folder};
  return calls;
}

namespace {

WriteFailure failure(WriteStep step, stdfs::path path, std::string_view words, int err) {
  std::string message = fmt::format("{}：{}", words, quarn_core::text::path_text(path));
  auto cause = err < 0 ? quarn_core::Error("write accepted no bytes") : os::error(err);
  return {step, std::move(path), std::move(cause), std::move(message)};
}

// The one write behind every overload. `forced` wins over everything; else a
// replaced file keeps its bits and a new one gets `new_file_mode`.
std::expected<bool, WriteFailure> write_steps(const stdfs::path& target, std::string_view data,
                                              bool replace, std::optional<mode_t> new_file_mode,
                                              std::optional<mode_t> forced, const SyncCalls& sync) {
  quarn_core::assert_not_on_loop("file write");
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  const stdfs::path name = target.filename();
  const std::string name_text =
      name.empty() || name == "." || name == ".." ? std::string() : quarn_core::text::path_text(name);
  const std::uint64_t n = WRITE_COUNTER.fetch_add(1);
  const stdfs::path tmp = dir / fmt::format(".{}.{}.{}.tmp", name_text, ::getpid(), n);
  const auto at_temporary = [&](std::string_view words, int err) {
    return std::unexpected(failure(WriteStep::temporary_file, tmp, words, err));
  };
  const auto at_target = [&](std::string_view words, int err) {
    return std::unexpected(failure(WriteStep::target, target, words, err));
  };

  std::optional<mode_t> final_mode = forced;
  if (!final_mode && replace) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) final_mode = st.st_mode & 0777;
  }
  if (!final_mode) final_mode = new_file_mode;

  // O_NOFOLLOW: a link planted at the temporary name must not redirect the
  // write. A forced mode guards a secret, so its file is also created
  // exclusively: whatever already has the name (a planted file or hard link,
  // or one left by an earlier process of the same pid) is neither truncated
  // nor written through. With a mode to set, the file starts owner-only so
  // that nobody can open it before the mode is in place and read what follows.
  const int create = forced ? O_EXCL : O_TRUNC;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | create | O_NOFOLLOW | O_CLOEXEC,
                        final_mode ? 0600 : 0666);
  if (fd < 0) return at_temporary("创建临时文件失败", errno);
  TempFile file(tmp, fd);
  if (final_mode && ::fchmod(fd, *final_mode) != 0) return at_temporary("创建临时文件失败", errno);

  if (const int err = detail::write_all(fd, data); err != 0) return at_temporary("写入临时文件失败", err);
  if (const int err = sync.sync_file(fd); err != 0) return at_temporary("落盘失败", err);

  if (replace) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return at_target("替换文件失败", errno);
    file.keep();
  } else {
    const int rc = ::link(tmp.c_str(), target.c_str());
    const int err = errno;
    // The temporary name goes whatever the outcome; the destructor would
    // retry the unlink, which is harmless.
    ::unlink(tmp.c_str());
    file.keep();
    if (rc != 0) {
      if (err == EEXIST) return false;
      return at_target("写入文件失败", err);
    }
  }

  sync.sync_folder(dir);
  return true;
}

}  // namespace

quarn_core::Error WriteFailure::error() const { return cause.context(message); }

quarn_core::Result<bool> write_file_atomic(const stdfs::path& target, std::string_view data,
                                           bool replace, std::optional<mode_t> new_file_mode) {
  return write_file_atomic(target, data, replace, new_file_mode, system_sync_calls());
}

quarn_core::Result<bool> write_file_atomic(const stdfs::path& target, std::string_view data,
                                           bool replace, std::optional<mode_t> new_file_mode,
                                           const SyncCalls& sync) {
  auto written = write_steps(target, data, replace, new_file_mode, std::nullopt, sync);
  if (!written) return std::unexpected(written.error().error());
  return *written;
}

std::expected<bool, WriteFailure> write_file_atomic(const stdfs::path& target,
                                                    std::string_view data, bool replace,
                                                    ForcedMode mode, const SyncCalls& sync) {
  return write_steps(target, data, replace, std::nullopt, mode.bits, sync);
}

}  // namespace quarn_core::fs
