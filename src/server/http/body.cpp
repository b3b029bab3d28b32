/*
 * Takes a request body in under one running byte count: into a string, into a temporary file, or
 * nowhere. The string and discard paths share one read loop; the file path overlaps reading with
 * writing, and hands all file work to the blocking pool so the event loop never waits on the disk.
 * The count belongs to the body, so bytes taken by one reader still count in a later one. A
 * finished spool returns a move-only owner of the file, which also carries the slot that bounds
 * concurrent spools. Failures come back as values that map to an HTTP status.
 */
#include "server/http/body.hpp"

#include "server/http/response.hpp"

#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace halvane::http {
namespace {

// Read size for the in-memory and discarding readers; they take each piece off the source before
// the next, so one buffer is enough.
constexpr std::size_t kPiece = 64 * 1024;
// A spooled body goes to its file in pieces this large, each written on the
// blocking pool while the next one is read: two of them are the spool's
// memory, whatever the body's size.
constexpr std::size_t kSpoolPiece = 1024 * 1024;

BodyError too_large() { return {BodyError::Kind::too_large, "length limit exceeded"}; }

// An open temporary file that is removed again unless released. Every member
// blocks: it lives on the blocking pool's side.
class TempFile {
 public:
  // A failed constructor leaves `fd_` at -1 and `path_` empty, with the reason in `error_`;
  // callers must check `ok()` before writing.
  explicit TempFile(const std::filesystem::path& dir) {
    quarn_core::assert_not_on_loop("spool file create");
    std::error_code ec;
    const auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    const std::string pattern =
        (base / (std::string(kSpoolFilePrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkstemp overwrites the X's in place, so it works on a copy and the retry below starts again
    // from the intact pattern.
    std::string tmpl = pattern;
    fd_ = ::mkstemp(tmpl.data());
    // Only a configured folder is made again, and only its last level. EEXIST counts as success
    // because another upload may have recreated it between the two calls. If mkdir fails
    // otherwise, `error_` reports mkdir's errno.
    if (fd_ < 0 && errno == ENOENT && !dir.empty()) {
      // The folder went away while serving: made again, owner only.
      if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
        tmpl = pattern;
        fd_ = ::mkstemp(tmpl.data());
      }
    }
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    path_ = tmpl;
  }
  // The thread check applies only while there is something to close or remove, so an object that
  // failed to open or was released may go away on any thread.
  ~TempFile() {
    if (fd_ >= 0 || !path_.empty()) quarn_core::assert_not_on_loop("spool file remove");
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

  // Loops because a write may take fewer bytes than asked: if 1,048,576 are offered and 1,000,000
  // are accepted, the next round offers the remaining 48,576. An interrupted call is repeated
  // without moving on.
  bool write(const char* p, std::size_t n) {
    quarn_core::assert_not_on_loop("spool file write");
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
    quarn_core::assert_not_on_loop("spool file close");
    // `fd_` is cleared before closing so the destructor can't close the same number twice. If
    // close reports an error, `path_` stays set and the destructor still removes the file.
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

using TempFilePtr = std::unique_ptr<TempFile>;

// Writes one piece on the blocking pool; the error when it could not.
Async<std::optional<BodyError>> write_piece(TempFile& file, std::span<const char> piece) {
  // The lambda copies the span, not the bytes: the buffer and `file` must stay alive and unchanged
  // until the result was awaited.
  return quarn_core::run_blocking([&file, piece]() -> std::optional<BodyError> {
    if (file.write(piece.data(), piece.size())) return std::nullopt;
    return BodyError{BodyError::Kind::store_failed, file.error()};
  });
}

// Reads until `buf` is full or the body ends, counting into `taken` against `limit`.
Async<std::expected<std::size_t, BodyError>> fill(BodySource& source, std::uint64_t& taken,
                                                  std::uint64_t limit, std::span<char> buf) {
  std::size_t filled = 0;
  // One read may return less than asked, so it repeats to hand the disk full pieces. A short
  // count, or 0, therefore means the body ended.
  while (filled < buf.size() && !source.finished()) {
    auto got = co_await source.read_some(buf.subspan(filled));
    if (!got) co_return std::unexpected(std::move(got.error()));
    taken += *got;
    if (taken > limit) co_return std::unexpected(too_large());
    filled += *got;
  }
  co_return filled;
}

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
    case Kind::busy:
      return 503;
  }
  // Reached only by a value outside the enumerators.
  return 400;
}

std::string BodyError::text() const { return "Failed to buffer the request body: " + cause; }

Response BodyError::response() const { return Response::text(status(), text()); }

// Shared by the pool object and its held slots, so a slot can still be given back after the
// `SpoolSlots` is gone. `lock` guards `free`; `total` is fixed at construction.
struct SpoolSlots::Slot::State {
  std::mutex lock;
  std::size_t free = 0;
  std::size_t total = 0;
};

// The slot held before moves into `gone` and is given back at the end of the block; overwriting
// `owner_` directly would lose it from the count for good.
SpoolSlots::Slot& SpoolSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Slot gone(std::move(*this));
    owner_ = std::move(other.owner_);
  }
  return *this;
}

// A moved-from slot has no owner and gives nothing back, so each taken slot is counted once.
SpoolSlots::Slot::~Slot() {
  if (!owner_) return;
  const std::lock_guard lock(owner_->lock);
  ++owner_->free;
}

SpoolSlots::SpoolSlots(std::size_t slots) : state_(std::make_shared<Slot::State>()) {
  state_->free = slots;
  state_->total = slots;
}

SpoolSlots::Slot SpoolSlots::try_take() {
  const std::lock_guard lock(state_->lock);
  if (state_->free == 0) return {};
  --state_->free;
  return Slot(state_);
}

std::size_t SpoolSlots::in_use() const {
  const std::lock_guard lock(state_->lock);
  return state_->total - state_->free;
}

SpooledBody::SpooledBody(std::filesystem::path path, std::uint64_t size, SpoolSlots::Slot slot)
    : path_(std::move(path)), size_(size), slot_(std::move(slot)) {}

// The source's path is emptied explicitly, since a moved-from path has no guaranteed value and the
// destructor removes whatever a non-empty one names.
SpooledBody::SpooledBody(SpooledBody&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_), slot_(std::move(other.slot_)) {}

// The old file is removed before its slot is returned, both when `gone` leaves the block.
SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
  if (this != &other) {
    SpooledBody gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}

SpooledBody::~SpooledBody() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // The slot goes with the member, after the file.
}

// Without a declared length this passes, and the running count decides while reading.
std::optional<BodyError> Body::declared_refusal() const {
  if (const auto cl = content_length(); cl && *cl > limit_) return too_large();
  return std::nullopt;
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
  // The `min` keeps the unsigned subtraction from wrapping when an earlier reader already went
  // past this limit.
  source_->expect_at_most(limit - std::min(limit, taken_));
  std::vector<char> piece(kPiece);
  while (!source_->finished()) {
    auto got = co_await source_->read_some(piece);
    if (!got) co_return std::unexpected(std::move(got.error()));
    taken_ += *got;
    // Checked before the sink runs, so the sink never sees a piece that crosses the limit.
    if (taken_ > limit) co_return std::unexpected(too_large());
    if (auto err = sink(piece.data(), *got); err) co_return std::unexpected(std::move(*err));
  }
  co_return std::expected<void, BodyError>{};
}

Async<std::expected<std::string, BodyError>> Body::read_all(std::uint64_t max) {
  const std::uint64_t limit = std::min(limit_, max);
  std::string out;
  // Reserves only for a length within the limit, so a huge declared length can't force a huge
  // allocation.
  if (const auto cl = content_length(); cl && *cl <= limit) out.reserve(*cl);
  auto r = co_await pump(limit, [&](const char* p, std::size_t n) -> std::optional<BodyError> {
    out.append(p, n);
    return std::nullopt;
  });
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

Async<std::expected<SpooledBody, BodyError>> Body::spool() {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto refused = declared_refusal()) co_return std::unexpected(std::move(*refused));
  SpoolSlots::Slot slot;
  if (spool_slots_) {
    slot = spool_slots_->try_take();
    if (!slot.held()) {
      // Makes the connection close after the reply; otherwise it would read and drop the refused
      // upload.
      given_up_ = true;
      co_return std::unexpected(BodyError{BodyError::Kind::busy, "too many uploads at once"});
    }
  }
  // Only trivial captures in the jobs below: g++ 12 may destroy a temporary of
  // a co_awaited call twice.
  TempFilePtr file =
      co_await quarn_core::run_blocking([this] { return std::make_unique<TempFile>(spool_dir_); });
  // Closes and removes the file off the loop.
  const auto drop = [&file] { file.reset(); };
  if (!file->ok()) {
    BodyError err{BodyError::Kind::store_failed, file->error()};
    co_await quarn_core::run_blocking(drop);
    co_return std::unexpected(std::move(err));
  }
  if (!finished()) source_->expect_at_most(limit_ - std::min(limit_, taken_));
  // Reading the next piece overlaps writing the last one.
  std::vector<char> reading(finished() ? 0 : kSpoolPiece);
  std::vector<char> writing(reading.size());
  std::uint64_t size = 0;
  std::optional<BodyError> failed;
  std::size_t ready = 0;
  if (!finished()) {
    auto first = co_await fill(*source_, taken_, limit_, reading);
    if (first)
      ready = *first;
    else
      failed = std::move(first.error());
  }
  while (!failed && ready > 0) {
    // With 2.5 MiB left and a limit that allows it, the first fill takes 1 MiB; that piece is
    // written while the second is read, then the second while the last 0.5 MiB is read, which is
    // written alone. Swapping keeps the two jobs on separate buffers.
    std::swap(reading, writing);
    const std::span<const char> piece(writing.data(), ready);
    size += ready;
    ready = 0;
    if (finished()) {
      failed = co_await write_piece(*file, piece);
      break;
    }
    // Both sides return errors as values, so a failed write doesn't cut the read short; the loop
    // goes on after both are done. If both fail, the write error is reported.
    auto both = co_await (write_piece(*file, piece) && fill(*source_, taken_, limit_, reading));
    if (auto& write_error = std::get<0>(both))
      failed = std::move(write_error);
    else if (auto& next = std::get<1>(both); !next)
      failed = std::move(next.error());
    else
      ready = *next;
  }
  if (failed) {
    // The file must go on the blocking pool, because its destructor asserts that it is off the
    // loop.
    co_await quarn_core::run_blocking(drop);
    co_return std::unexpected(std::move(*failed));
  }
  auto path = co_await quarn_core::run_blocking([&file] {
    auto released = file->release();
    // Reset inside the job: after a failed close the destructor still has a file to remove.
    file.reset();
    return released;
  });
  if (!path) co_return std::unexpected(BodyError{BodyError::Kind::store_failed, path.error()});
  co_return SpooledBody(std::move(*path), size, std::move(slot));
}

Async<bool> Body::discard_rest() {
  // Uses the route's limit, not the smaller `max` of an earlier `read_all`: with 2 MiB allowed, a
  // 5,000-byte body refused by `read_all(1000)` can still be drained and the connection kept.
  auto r = co_await pump(
      limit_, [](const char*, std::size_t) -> std::optional<BodyError> { return std::nullopt; });
  co_return r.has_value();
}

}  // namespace halvane::http
