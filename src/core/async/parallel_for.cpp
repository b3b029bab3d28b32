/*
 * Shares a loop's items between the caller and pool helpers through one atomic counter, then waits
 * until the finished items add up to the count.
 */
#include "core/async/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/async/blocking_pool.hpp"

namespace quarn_core {

void for_each_spread(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count < kSpreadFrom) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  struct Spread {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* work = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;

    void take_items() {
      std::size_t finished = 0;
      // fetch_add gives each index to one thread only; finished items are counted locally, so the
      // mutex is taken once per thread.
      for (std::size_t i; (i = next.fetch_add(1)) < count; ++finished) (*work)(i);
      if (finished == 0) return;
      std::lock_guard lock(mutex);
      done += finished;
      if (done == count) all_done.notify_all();
    }
  };
  // Shared ownership lets a helper start after the call has returned: it draws an index past the
  // end and never touches work, which is gone by then.
  auto spread = std::make_shared<Spread>();
  spread->count = count;
  spread->work = &work;
  // 32 items ask for 2 helpers, 48 or more for 3.
  const std::size_t helpers = std::min(kSpreadHelpers, count / (kSpreadFrom / 2));
  for (std::size_t h = 0; h < helpers; ++h)
    default_blocking_pool().post([spread] { spread->take_items(); });
  spread->take_items();
  std::unique_lock lock(spread->mutex);
  spread->all_done.wait(lock, [&] { return spread->done == count; });
}

}  // namespace quarn_core
