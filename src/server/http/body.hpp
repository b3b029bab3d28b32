#pragma once
// The request body, read only when a handler asks for it. The router sets the
// route's limit before the handler runs; every read counts against it, so a body
// over the limit is refused whether it comes with Content-Length or chunked.

#include "server/http/async.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::http {

class Response;

inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;

// Why a body could not be taken; `response()` is the reply the handler gives instead.
struct BodyError {
  enum class Kind { too_large, read_failed, store_failed, timed_out, fields_too_large, busy };
  Kind kind = Kind::read_failed;
  std::string cause;  // the transport's or file system's error text

  // 413, 400, 500, 408 (the client stopped sending), 431 (a chunk line or
  // trailer past the header limit) or 503 (as many bodies as allowed are
  // being spooled already).
  [[nodiscard]] unsigned status() const;
  // "Failed to buffer the request body: length limit exceeded" and the like.
  [[nodiscard]] std::string text() const;
  // Plain text with the status above.
  [[nodiscard]] Response response() const;
};

// Where the bytes come from: the connection, or a fake in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  [[nodiscard]] virtual std::optional<std::uint64_t> content_length() const = 0;
  // True once the last byte of the body was taken (at once for a request without one).
  [[nodiscard]] virtual bool finished() const = 0;
  // Up to buf.size() bytes; 0 only when finished.
  virtual Async<std::expected<std::size_t, BodyError>> read_some(std::span<char> buf) = 0;
  // At most `remaining` more bytes will be taken; a source that sees sizes
  // declared ahead (chunk sizes) refuses a larger one without waiting for it.
  virtual void expect_at_most(std::uint64_t /*remaining*/) {}
};

// Bounds the bodies spooled at once across all connections, so that uploads
// nobody has vouched for yet (a peer's package before its signature is
// checked) cannot fill the disk side by side: each spooled body holds a slot
// from its first byte until its file is removed. Safe from any thread.
class SpoolSlots {
 public:
  // Held slot; given back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    [[nodiscard]] bool held() const { return owner_ != nullptr; }

   private:
    friend class SpoolSlots;
    struct State;
    explicit Slot(std::shared_ptr<State> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<State> owner_;
  };

  explicit SpoolSlots(std::size_t slots);
  // A slot when one is free; none otherwise (the caller refuses, not waits).
  [[nodiscard]] Slot try_take();
  [[nodiscard]] std::size_t in_use() const;

 private:
  std::shared_ptr<Slot::State> state_;
};

// A body stored in a temporary file; the file is removed when this goes away.
class SpooledBody {
 public:
  SpooledBody(std::filesystem::path path, std::uint64_t size, SpoolSlots::Slot slot = {});
  SpooledBody(SpooledBody&& other) noexcept;
  SpooledBody& operator=(SpooledBody&& other) noexcept;
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  ~SpooledBody();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  SpoolSlots::Slot slot_;  // given back after the file is gone
};

// Files of spooled bodies are named "halvane-body-<pid>-" and six more
// characters, so that a start-up can tell those of a process that is gone.
inline constexpr std::string_view kSpoolFilePrefix = "halvane-body-";

class Body {
 public:
  Body() = default;
  explicit Body(BodySource* source) : source_(source) {}

  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
  // Nothing left to read (no body, or all of it taken).
  [[nodiscard]] bool finished() const;

  [[nodiscard]] std::uint64_t limit() const { return limit_; }
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  // Folder of spooled bodies; the system's temporary folder when empty.
  void set_spool_dir(std::filesystem::path dir) { spool_dir_ = std::move(dir); }
  // The bound on bodies spooled at once; none when null.
  void set_spool_slots(std::shared_ptr<SpoolSlots> slots) { spool_slots_ = std::move(slots); }

  // The refusal the declared length alone decides (413 above the route's
  // limit), before anything is read.
  [[nodiscard]] std::optional<BodyError> declared_refusal() const;

  // The rest of the body in memory, refused above the smaller of the route's
  // limit and `max`.
  Async<std::expected<std::string, BodyError>> read_all(std::uint64_t max = kDefaultBodyLimit);
  // The rest of the body in a temporary file, refused above the route's
  // limit, and refused unread (busy, the connection closing after the
  // reply) while every spool slot is held.
  Async<std::expected<SpooledBody, BodyError>> spool();
  // Reads and drops what is left, within the route's limit. False when that is
  // not possible (over the limit, or a failed read): the connection must close.
  Async<bool> discard_rest();
  // The handler refuses the request without its body: the reply closes the
  // connection instead of reading and dropping what is left, so a large
  // unwanted body is never taken in.
  void give_up() { given_up_ = true; }
  [[nodiscard]] bool given_up() const { return given_up_; }

 private:
  // Shared by the three readers: feeds each piece to `sink` until the end.
  template <class Sink>
  Async<std::expected<void, BodyError>> pump(std::uint64_t limit, Sink&& sink);

  BodySource* source_ = nullptr;
  std::uint64_t limit_ = kDefaultBodyLimit;
  std::uint64_t taken_ = 0;
  std::filesystem::path spool_dir_;
  std::shared_ptr<SpoolSlots> spool_slots_;
  bool given_up_ = false;
};

}  // namespace halvane::http
