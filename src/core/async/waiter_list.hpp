#pragma once
// Coroutines parked on a condition that another thread makes true. Each
// parked coroutine waits on a timer of its own executor, so the event loop,
// not the waiting primitive, owns it: a loop that is torn down with waiters
// still parked destroys them instead of leaking them with whatever they hold.
// For the sources of the waiting primitives only: it pulls in Asio.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/async.hpp"

namespace quarn_core {

// Used under its owner's mutex.
class WaiterList {
 public:
  using Resume = std::move_only_function<void()>;

  std::uint64_t add(Resume resume) {
    const std::uint64_t id = next_++;
    waiting_.emplace(id, std::move(resume));
    return id;
  }
  // The waiter's resumption, or an empty one when it was taken already.
  Resume take(std::uint64_t id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return {};
    Resume r = std::move(it->second);
    waiting_.erase(it);
    return r;
  }
  [[nodiscard]] bool empty() const noexcept { return waiting_.empty(); }
  std::vector<Resume> take_all() {
    std::vector<Resume> out;
    out.reserve(waiting_.size());
    for (auto& [id, r] : waiting_) out.push_back(std::move(r));
    waiting_.clear();
    return out;
  }

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Resume> waiting_;
};

// Suspends until `ready()` (checked under `mutex`) holds or the waiter is
// taken from `list` and resumed; returns at once when ready. A cancelled
// awaiting task resumes too and ends with operation_aborted at its next wait.
// `owner` keeps `mutex` alive for a wake that comes late. The awaiting task
// must run on one thread at a time (an event loop of its own, or a strand).
template <class Ready>
Async<void> suspend_on(std::shared_ptr<void> owner, std::mutex& mutex, WaiterList& list,
                                   Ready ready) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::optional<std::uint64_t> id;
  // Leaves the list however the wait ends, also when the loop destroys it.
  struct Leave {
    std::mutex& mutex;
    WaiterList& list;
    std::optional<std::uint64_t>& id;
    ~Leave() {
      if (!id) return;
      const std::lock_guard lock(mutex);
      (void)list.take(*id);
    }
  } leave{mutex, list, id};
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  // Woken or cancelled, the timer ends with an error that means nothing here.
  co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
      [&](auto handler) {
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          const auto ex = asio::get_associated_executor(handler, executor);
          asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code{});
          });
          return;
        }
        // The wake only cancels the timer, on the timer's own executor; the
        // lock keeps it after the wait has started.
        id = list.add([owner, &mutex, executor, weak = std::weak_ptr(timer)] {
          asio::post(executor, [owner, &mutex, weak] {
            const std::lock_guard l(mutex);
            if (auto t = weak.lock()) t->cancel();
          });
        });
        timer->async_wait(std::move(handler));
      },
      kToken);
}

}  // namespace quarn_core
