#pragma once
// Threads for work that blocks (file and database calls, a whole HTTP
// exchange, packing, child processes): such work never runs on an event loop.
// Threads are started when every existing one is busy, up to a ceiling, and
// then kept; jobs beyond the ceiling wait in order.
//
// A job goes to the thread that became idle last. Work that comes one job at
// a time then stays on one thread, and with it on one of the allocator's
// per-thread arenas: handed round every idle thread, each job would leave its
// freed memory in another arena and the process would keep growing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn_core {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  // Finishes the jobs already queued, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);

  [[nodiscard]] std::size_t thread_count() const;
  [[nodiscard]] std::size_t max_threads() const { return max_threads_; }

 private:
  // A thread waiting for work; post hands a job straight to it.
  struct Idle {
    std::condition_variable wake;
    std::move_only_function<void()> job;
  };

  void worker(std::move_only_function<void()> first);

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;  // waiting for a thread
  std::vector<Idle*> idle_;                           // the last one idle on top
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The ceiling of the process-wide pool: its work is the plant's (collection
// passes, file and database calls), which scales with the machine, not with
// the number of clients; long network waits have threads of their own. Four
// threads a core, at least 16 and at most 64.
[[nodiscard]] std::size_t default_pool_threads();

// The one process-wide pool: run_blocking and the HTTP client use it unless a
// caller supplies another.
BlockingPool& default_blocking_pool();

}  // namespace quarn_core
