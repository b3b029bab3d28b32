/*
 * Runs posted jobs on threads that are started on demand and then kept. post prefers an idle
 * thread, then a new one, then the queue; a worker empties the queue before it goes idle, so jobs
 * never wait beside an idle thread.
 */
#include "core/async/blocking_pool.hpp"

#include <algorithm>
#include <utility>

namespace quarn_core {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Idle* idle : idle_) idle->wake.notify_one();
  }
  // Joined without the mutex, which the workers need to finish the queue and leave.
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!idle_.empty()) {
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->job = std::move(job);
    idle->wake.notify_one();
    return;
  }
  if (threads_.size() < max_threads_) {
    threads_.emplace_back([this, first = std::move(job)]() mutable { worker(std::move(first)); });
    return;
  }
  jobs_.push_back(std::move(job));
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::worker(std::move_only_function<void()> first) {
  std::move_only_function<void()> job = std::move(first);
  Idle self;
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    job();
    job = nullptr;  // release captures outside the lock
    lock.lock();
    // The queue is tested before stopping_, so jobs already waiting still run during destruction.
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(&self);
    // The predicate ignores spurious wakes, and a job handed over just before the stop still runs.
    self.wake.wait(lock, [&] { return self.job != nullptr || stopping_; });
    if (self.job == nullptr) {  // stopping, and no job was handed over
      // post removes the entry when it hands over a job; here nobody has, and self is about to go
      // out of scope.
      std::erase(idle_, &self);
      return;
    }
    job = std::move(self.job);
    self.job = nullptr;
  }
}

std::size_t default_pool_threads() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // 2 cores give 8, raised to 16; 8 cores give 32; 32 cores give 128, cut to 64.
  return std::clamp<std::size_t>(4 * cores, 16, 64);
}

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(default_pool_threads());
  return pool;
}

}  // namespace quarn_core
