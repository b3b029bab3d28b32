#include "server/http/body.hpp"

#include "server/http/response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace halvane::http {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

BodyError too_large() { return {BodyError::Kind::too_large, "length limit exceeded"}; }

// An open temporary file that is removed again unless released.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    std::string tmpl = (base / "halvane-body-XXXXXX").string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    path_ = tmpl;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& error() const { return error_; }

  bool write(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Closes the file and hands its path over to the caller.
  std::expected<std::filesystem::path, std::string> release() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::exchange(path_, {});
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::string error_;
};

}  // namespace

unsigned BodyError::status() const {
  switch (kind) {
    case Kind::too_large:
      return 413;
    case Kind::read_failed:
      return 400;
    case Kind::store_failed:
      return 500;
    case Kind::timed_out:
      return 408;
    case Kind::fields_too_large:
      return 431;
  }
  return 400;
}

std::string BodyError::text() const { return "Failed to buffer the request body: " + cause; }

Response BodyError::response() const { return Response::text(status(), text()); }

SpooledBody::SpooledBody(std::filesystem::path path, std::uint64_t size)
    : path_(std::move(path)), size_(size) {}

SpooledBody::SpooledBody(SpooledBody&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_) {}

SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
  if (this != &other) {
    SpooledBody gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
  }
  return *this;
}

SpooledBody::~SpooledBody() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

std::optional<std::uint64_t> Body::content_length() const {
  return source_ ? source_->content_length() : std::optional<std::uint64_t>(0);
}

bool Body::finished() const { return source_ == nullptr || source_->finished(); }

template <class Sink>
Async<std::expected<void, BodyError>> Body::pump(std::uint64_t limit, Sink&& sink) {
  if (finished()) co_return std::expected<void, BodyError>{};
  // A declared length over the limit is refused before any byte is read.
  if (const auto cl = source_->content_length(); cl && *cl > limit) {
    co_return std::unexpected(too_large());
  }
  source_->expect_at_most(limit - std::min(limit, taken_));
  std::vector<char> piece(kPiece);
  while (!source_->finished()) {
    auto got = co_await source_->read_some(piece);
    if (!got) co_return std::unexpected(std::move(got.error()));
    taken_ += *got;
    if (taken_ > limit) co_return std::unexpected(too_large());
    if (auto err = sink(piece.data(), *got); err) co_return std::unexpected(std::move(*err));
  }
  co_return std::expected<void, BodyError>{};
}

Async<std::expected<std::string, BodyError>> Body::read_all(std::uint64_t max) {
  const std::uint64_t limit = std::min(limit_, max);
  std::string out;
  if (const auto cl = content_length(); cl && *cl <= limit) out.reserve(*cl);
  auto r = co_await pump(limit, [&](const char* p, std::size_t n) -> std::optional<BodyError> {
    out.append(p, n);
    return std::nullopt;
  });
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

Async<std::expected<SpooledBody, BodyError>> Body::spool() {
  if (const auto cl = content_length(); cl && *cl > limit_) co_return std::unexpected(too_large());
  TempFile file(spool_dir_);
  if (!file.ok()) co_return std::unexpected(BodyError{BodyError::Kind::store_failed, file.error()});
  std::uint64_t size = 0;
  auto r = co_await pump(limit_, [&](const char* p, std::size_t n) -> std::optional<BodyError> {
    if (!file.write(p, n)) return BodyError{BodyError::Kind::store_failed, file.error()};
    size += n;
    return std::nullopt;
  });
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto path = file.release();
  if (!path) co_return std::unexpected(BodyError{BodyError::Kind::store_failed, path.error()});
  co_return SpooledBody(std::move(*path), size);
}

Async<bool> Body::discard_rest() {
  auto r = co_await pump(
      limit_, [](const char*, std::size_t) -> std::optional<BodyError> { return std::nullopt; });
  co_return r.has_value();
}

}  // namespace halvane::http
