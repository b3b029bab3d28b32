/*
 * Tracks open connections under a mutex and reaches each one by posting to its own loop, so a
 * connection's control is not touched from another thread. Draining marks the set, after which the
 * removal that empties it wakes the waiter; cutting emits the cancellation signal and runs the cut
 * hook.
 */
#include "server/http/detail/connection_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace halvane::http::detail {

namespace asio = boost::asio;

ConnectionSet::ConnectionSet(asio::any_io_executor executor)
    : executor_(executor), wake_(executor) {}

ConnectionSet::Entry ConnectionSet::add(std::shared_ptr<ConnectionControl> control) {
  // Taken before the move below, which leaves `control` null.
  ConnectionControl* key = control.get();
  {
    const std::lock_guard lock(mutex_);
    open_.emplace(key, std::move(control));
  }
  return Entry(shared_from_this(), key);
}

std::size_t ConnectionSet::size() const {
  const std::lock_guard lock(mutex_);
  return open_.size();
}

void ConnectionSet::remove(ConnectionControl* control) {
  const std::lock_guard lock(mutex_);
  open_.erase(control);
  if (draining_ && !closed_ && open_.empty()) {
    // The waiter checks and starts waiting within one handler on the set's
    // executor, so this wake-up, posted there, cannot slip in between.
    asio::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
  }
}

void ConnectionSet::drain_all() {
  std::vector<std::shared_ptr<ConnectionControl>> all;
  {
    const std::lock_guard lock(mutex_);
    draining_ = true;
    // The copies keep each control alive until its posted handler has run, even if the connection
    // leaves meanwhile, and let the posting happen without the lock.
    for (const auto& [key, c] : open_) all.push_back(c);
  }
  for (auto& c : all) {
    asio::post(c->loop, [c] {
      // A repeated drain, or one after a cut, does not run the hook again.
      if (c->draining) return;
      c->draining = true;
      if (c->on_drain) c->on_drain();
    });
  }
}

void ConnectionSet::cut_all() {
  std::vector<std::shared_ptr<ConnectionControl>> all;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, c] : open_) all.push_back(c);
  }
  for (auto& c : all) {
    asio::post(c->loop, [c] {
      c->draining = true;
      c->cut_signal.emit(asio::cancellation_type::terminal);
      if (c->on_cut) c->on_cut();
    });
  }
}

Async<bool> ConnectionSet::wait_empty_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (size() == 0) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    wake_.expires_at(deadline);
    // The result is ignored: a wake-up and the deadline both lead back to the checks above, where
    // an empty set wins over a passed deadline.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void ConnectionSet::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace halvane::http::detail
