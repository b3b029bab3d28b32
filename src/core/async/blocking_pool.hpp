#pragma once
// Threads for work that blocks (file and database calls, a whole HTTP
// exchange, packing, child processes): such work never runs on an event loop.
// Threads are started when every existing one is busy, up to a ceiling, and
// then kept; jobs beyond the ceiling wait in order.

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

 private:
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The one process-wide pool: run_blocking and the HTTP client use it unless a
// caller supplies another.
BlockingPool& default_blocking_pool();

}  // namespace quarn_core
