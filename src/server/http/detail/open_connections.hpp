#pragma once
// The count of connections open at once, shared by an accept loop and the
// connections it started.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace halvane::http::detail {

class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
 public:
  // Counts one connection for as long as it lives.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<OpenConnections> owner) : owner_(std::move(owner)) {}
    Ticket(Ticket&& other) noexcept : owner_(std::move(other.owner_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (owner_) owner_->count_.fetch_sub(1, std::memory_order_relaxed);
    }
    // The connection was cut because its reply stopped moving for `stall`.
    void note_stalled_reply(std::chrono::milliseconds stall) {
      if (owner_) owner_->note_stalled_reply(stall);
    }

   private:
    std::shared_ptr<OpenConnections> owner_;
  };

  // A ticket while fewer than `limit` connections are open. Past it none, and a
  // warning at most once a minute.
  [[nodiscard]] std::optional<Ticket> enter(std::size_t limit);
  [[nodiscard]] std::size_t count() const { return count_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t stalled_replies() const {
    return stalled_replies_.load(std::memory_order_relaxed);
  }

 private:
  // Counts it, and warns with the count so far at most once a minute.
  void note_stalled_reply(std::chrono::milliseconds stall);

  std::atomic<std::size_t> count_{0};
  std::atomic<std::int64_t> last_warning_{-1};  // seconds of the steady clock; -1: never
  std::atomic<std::uint64_t> stalled_replies_{0};
  std::atomic<std::int64_t> last_stall_warning_{-1};
};

}  // namespace halvane::http::detail
