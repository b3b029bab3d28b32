/*
 * Runs a piece of work as a coroutine on a strand of its own, which lets other threads stop it or
 * wait for its end. The handle and the completion handler share one state, so that state outlives
 * whichever goes first. Aborting, finishing and joining meet only there.
 */
#include "core/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>

#include "core/async/wake_watch.hpp"

namespace quarn_core {

namespace asio = boost::asio;

struct Task::State {
  explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> done{false};
  WakeSender ended;  // notified once, when done is set
};

Task Task::spawn(const asio::any_io_executor& executor, Async<void> work) {
  Task t;
  t.state_ = std::make_shared<State>(executor);
  asio::co_spawn(
      t.state_->strand, std::move(work),
      asio::bind_cancellation_slot(t.state_->signal.slot(), [state = t.state_](std::exception_ptr) {
        // The flag must be set before the notification, because a joiner that is woken or arrives
        // late relies on it.
        state->done = true;
        state->ended.notify();
      }));
  return t;
}

void Task::abort() const {
  if (!state_) return;
  asio::post(state_->strand,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool Task::finished() const { return !state_ || state_->done; }

Async<void> Task::join() const {
  if (!state_) co_return;
  // Subscribing before reading the flag closes a gap: an end between the two steps still raises
  // the generation past the one seen.
  auto ended = state_->ended.subscribe();
  if (state_->done) co_return;
  co_await ended.changed();
}

}  // namespace quarn_core
