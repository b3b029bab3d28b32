/*
 * Sends a temporary file as a response body in chunks and deletes it once it has been read out or
 * a read fails. next() runs pull() on the blocking pool and waits for it, and pull() calls
 * finish() to close and unlink the file. file_ is also the state: once finish() has reset it,
 * next() reports the end. No lock guards file_ and left_, so a call of next() must complete before
 * the following one starts.
 */
#include "server/backup_api/stream_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/async/blocking_pool.hpp"
#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"
#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/text/path_text.hpp"

namespace halvane::backup_api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "halvane::backup";

// Owns the descriptor and closes it on destruction; copying is deleted because two owners would
// close the same number twice.
class PosixFile final : public DownloadFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  quarn_core::Result<std::size_t> read_some(char* into, std::size_t max) override {
    quarn_core::assert_not_on_loop("file read");
    for (;;) {
      const ssize_t n = ::read(fd_, into, max);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal has moved no data and is simply tried again; other errors
      // go to the caller.
      if (errno != EINTR) return std::unexpected(os::error(errno));
    }
  }

 private:
  int fd_;
};

class FileStream final : public http::BodyStream {
 public:
  FileStream(std::unique_ptr<DownloadFile> file, fs::path path, std::uint64_t size)
      : file_(std::move(file)), path_(std::move(path)), size_(size), left_(size) {}

  // An abandoned download: the descriptor is closed on the pool, the file
  // stays for the sweep.
  ~FileStream() override {
    // The task owns the file through its capture and does not touch this object, which may be gone
    // when the task runs. After finish() file_ is null and nothing is posted.
    if (file_) quarn_core::default_blocking_pool().post([file = std::move(file_)]() mutable {
      file.reset();
    });
  }

  [[nodiscard]] std::optional<std::uint64_t> declared_length() const override { return size_; }

  quarn_core::Async<std::optional<std::string>> next() override {
    if (!file_) co_return std::nullopt;
    std::optional<Step> step;
    // The failure text is kept for later because co_await is not allowed inside a catch handler,
    // and the cleanup below has to await.
    std::string failure;
    try {
      step = co_await quarn_core::run_blocking([this] { return pull(); });
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!step) {
      logging::logger(kLogTarget)
          .warn("下载 {} 中断：{}", text::path_text(path_), failure);
      try {
        co_await quarn_core::run_blocking([this] { finish(); });
      } catch (...) {
        // Left for the sweep.
      }
      co_return std::nullopt;
    }
    // pull() has already closed and deleted the file here, so only the log line is left to do.
    if (step->error) {
      logging::logger(kLogTarget)
          .warn("读取导出包 {} 失败：{}", text::path_text(path_), step->error->joined());
      co_return std::nullopt;
    }
    if (step->bytes.empty()) co_return std::nullopt;  // end of file
    co_return std::move(step->bytes);
  }

 private:
  struct Step {
    std::string bytes;  // empty at the end of the file or on an error
    std::optional<quarn_core::Error> error;
  };

  // Blocking: one read, and the file's end when that was the last of it.
  Step pull() {
    Step out;
    out.bytes.resize(kStreamChunk);
    auto n = file_->read_some(out.bytes.data(), out.bytes.size());
    if (!n) {
      out.bytes.clear();
      out.error = std::move(n.error());
      finish();
      return out;
    }
    out.bytes.resize(*n);
    // left_ lets the last chunk end the file without an extra empty read: with a size of 100,000,
    // the first read of 65,536 leaves 34,464, and a second read of 34,464 reaches the else branch
    // and finishes. Comparing before subtracting keeps the unsigned count from wrapping.
    if (*n == 0) {
      finish();
    } else if (*n < left_) {
      left_ -= *n;
    } else {
      left_ = 0;
      finish();
    }
    return out;
  }

  // Blocking: closes and deletes the file; a failed deletion is left to the sweep.
  void finish() {
    file_.reset();
    ::unlink(path_.c_str());
  }

  std::unique_ptr<DownloadFile> file_;
  fs::path path_;
  std::uint64_t size_;
  std::uint64_t left_;
};

}  // namespace

quarn_core::Result<std::unique_ptr<DownloadFile>> open_download_file(const fs::path& path) {
  quarn_core::assert_not_on_loop("file open");
  // O_CLOEXEC keeps the descriptor from leaking into programs the server starts while a download
  // is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os::error(errno));
  return std::make_unique<PosixFile>(fd);
}

std::shared_ptr<http::BodyStream> stream_file(std::unique_ptr<DownloadFile> file, fs::path path,
                                              std::uint64_t size) {
  return std::make_shared<FileStream>(std::move(file), std::move(path), size);
}

}  // namespace halvane::backup_api
