#pragma once
// Coroutines parked on a condition that another thread makes true, each
// resumable by the thread that makes it true or by cancellation of its own
// awaiting task. For the sources of the waiting primitives only: it pulls in
// Asio.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async/async.hpp"
#include "server/runtime/resume_later.hpp"

namespace halvane::runtime {

// Used under its owner's mutex.
class WaiterList {
 public:
  using Resume = std::move_only_function<void()>;

  // An id is reserved first, so that it can be handed out before the waiter is added.
  std::uint64_t reserve() { return next_++; }
  void add(std::uint64_t id, Resume resume) { waiting_.emplace(id, std::move(resume)); }
  // The waiter's resumption, or an empty one when it was resumed already.
  Resume take(std::uint64_t id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return {};
    Resume r = std::move(it->second);
    waiting_.erase(it);
    return r;
  }
  std::vector<Resume> take_all() {
    std::vector<Resume> out;
    out.reserve(waiting_.size());
    for (auto& [id, r] : waiting_) out.push_back(std::move(r));
    waiting_.clear();
    return out;
  }
  [[nodiscard]] bool empty() const { return waiting_.empty(); }

 private:
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Resume> waiting_;
};

// Suspends until `ready()` (checked under `mutex`) holds or the waiter is
// taken from `list`; a cancelled awaiting task resumes at once and ends with
// operation_aborted at its next wait. `owner` keeps `mutex` and `list` alive
// for a cancellation that comes late. Returns without waiting when ready.
template <class Ready>
quarn_core::Async<void> suspend_on(std::shared_ptr<void> owner, std::mutex& mutex,
                                   WaiterList& list, Ready ready) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          resume_later(std::move(handler));
          return;
        }
        // Nothing is touched after the waiter is added: another thread may
        // resume it as soon as the lock is released.
        const std::uint64_t id = list.reserve();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([owner, &mutex, &list, id](asio::cancellation_type) {
            WaiterList::Resume resume;
            {
              const std::lock_guard l(mutex);
              resume = list.take(id);
            }
            if (resume) resume();
          });
        }
        list.add(id, [h = std::move(handler)]() mutable { resume_later(std::move(h)); });
      },
      asio::use_awaitable);
}

}  // namespace halvane::runtime
