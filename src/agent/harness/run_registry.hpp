#pragma once
// The table of running chat turns: at most one per session and a bounded
// number in all, each with the stop flag its turn and the turn's model-call
// workers read. Serving's stop finds every running turn here, cancels it and
// waits for the table to empty.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_agent::harness {

// Turns running at once. Each holds a model-call thread while it waits for
// the service, so the bound keeps a flood of chats from holding threads
// without end; a turn beyond it is refused. No more than the sessions the
// store keeps, so a flood of new chats cannot prune a running turn's session.
inline constexpr std::size_t kMaxRunningTurns = 30;

// Shared by the registry entry, the turn and its workers; only ever set to true.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class RunRegistry;

// Owned by the running turn; its destruction, however the turn ends, removes
// the session's entry.
class RunGuard {
 public:
  RunGuard(RunGuard&& other) noexcept;
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  // What serving's stop calls, once, to end the turn at once (for example
  // cancelling its task); called outside the registry's lock, possibly on
  // another thread. A turn that is stopped already when it sets it gets it called now.
  void on_cancel(std::function<void()> cancel);

  struct Table;

 private:
  friend class RunRegistry;
  RunGuard(std::shared_ptr<Table> table, std::string session_id, std::uint64_t token);

  std::shared_ptr<Table> table_;
  std::string session_id_;
  std::uint64_t token_ = 0;
};

// A place among the running turns, taken before a turn makes its session so
// that a flood is refused before any session is made; it counts as running
// until try_start uses it or it is dropped.
class RunSlot {
 public:
  RunSlot(RunSlot&& other) noexcept;
  RunSlot& operator=(RunSlot&&) = delete;
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  ~RunSlot();

 private:
  friend class RunRegistry;
  explicit RunSlot(std::shared_ptr<RunGuard::Table> table);
  std::shared_ptr<RunGuard::Table> table_;
};

struct StartedRun {
  RunGuard guard;
  StopFlag stop;
};

enum class StartRefusal {
  session_busy,  // a turn of the session runs
  full,          // as many turns run as the registry admits
};

class RunRegistry {
 public:
  explicit RunRegistry(std::size_t max_running = kMaxRunningTurns);

  // The checks and the insert are one step.
  [[nodiscard]] std::expected<StartedRun, StartRefusal> try_start(std::string_view session_id);
  // A place for a turn whose session is not known yet; none when full.
  [[nodiscard]] std::optional<RunSlot> reserve();
  // The turn in the place taken: refused only when the session is busy.
  [[nodiscard]] std::expected<StartedRun, StartRefusal> try_start(RunSlot slot,
                                                                  std::string_view session_id);
  // Whether a new turn would be refused now (places taken count); a quick
  // look before a turn does any work, try_start decides.
  [[nodiscard]] bool full() const;
  [[nodiscard]] std::size_t max_running() const { return max_running_; }
  [[nodiscard]] bool is_running(std::string_view session_id) const;
  // Sets the running turn's flag; false, creating nothing, when none runs.
  bool stop(std::string_view session_id);
  [[nodiscard]] std::vector<std::string> running() const;

  // Serving's stop: sets every flag and calls every cancel hook; turns started
  // later are not affected.
  void cancel_all();
  // Blocks until no turn runs or the time is up; true when none runs. Not for
  // an event loop thread: the turns it waits for may need that loop to end.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds bound) const;

 private:
  std::shared_ptr<RunGuard::Table> table_;
  std::size_t max_running_;
};

}  // namespace quarn_agent::harness
