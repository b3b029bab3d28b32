/*
 * Carries chat events from any number of senders to one receiver through a state they share under
 * one mutex. Senders append to an EventBatch and wake whoever waits; the receiver takes events
 * singly, as a batch, or by awaiting next. The batch keeps delta text in one string and other
 * events in a vector, with entries recording the order across both. The stream ends once the last
 * sender is gone and the queued events are taken.
 */
#include "agent/harness/event_queue.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

#include "core/async/waiter_list.hpp"

namespace quarn_agent::harness {

void EventBatch::push(ChatEvent&& event) {
  if (auto* delta = std::get_if<DeltaEvent>(&event)) {
    push_delta(delta->text);
    return;
  }
  entries_.push_back(Entry{others_.size(), kOther});
  others_.push_back(std::move(event));
}

void EventBatch::push_delta(std::string_view text) {
  // For a delta, begin and size are a span of text_: "ab" then "cde" gives {0,2} and {2,3}. For
  // other events size is kOther and begin an index into others_.
  entries_.push_back(Entry{text_.size(), text.size()});
  text_.append(text);
}

// The batch must not be empty; callers check first. Taking an event only moves head_ on, and its
// storage stays until a clear or drop_taken.
ChatEvent EventBatch::pop() {
  const Entry e = entries_[head_++];
  ChatEvent out = e.size == kOther ? ChatEvent(std::move(others_[e.begin]))
                                   : ChatEvent(DeltaEvent{text_.substr(e.begin, e.size)});
  // Waiting until at least half the entries are taken keeps the cost of shifting low: with 200
  // entries left in place, the drop comes at head_ 100, not at 64.
  if (head_ == entries_.size())
    clear();
  else if (head_ >= 64 && head_ * 2 >= entries_.size())
    drop_taken();  // a reader that never quite catches up must not keep the taken ones
  return out;
}

std::vector<ChatEvent> EventBatch::take_all() {
  std::vector<ChatEvent> out;
  out.reserve(size());
  for (std::size_t i = head_; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.size == kOther)
      out.push_back(std::move(others_[e.begin]));
    else
      out.push_back(DeltaEvent{text_.substr(e.begin, e.size)});
  }
  clear();
  return out;
}

// Both stores are filled in order, so the first entry left of each kind
// marks where the taken ones end.
void EventBatch::drop_taken() {
  // A kind with no entry left keeps its cut at the full size, so its whole store is dropped.
  std::size_t text_cut = text_.size();
  std::size_t others_cut = others_.size();
  bool delta_met = false;
  bool other_met = false;
  for (std::size_t i = head_; i < entries_.size() && !(delta_met && other_met); ++i) {
    const Entry& e = entries_[i];
    if (e.size == kOther && !other_met) {
      others_cut = e.begin;
      other_met = true;
    } else if (e.size != kOther && !delta_met) {
      text_cut = e.begin;
      delta_met = true;
    }
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  text_.erase(0, text_cut);
  others_.erase(others_.begin(), others_.begin() + static_cast<std::ptrdiff_t>(others_cut));
  // What is left has moved to the front, so each begin shifts by its own store's cut: with "ab"
  // taken, {2,3} becomes {0,3}.
  for (Entry& e : entries_) e.begin -= e.size == kOther ? others_cut : text_cut;
}

void EventBatch::clear() noexcept {
  text_.clear();
  entries_.clear();
  others_.clear();
  head_ = 0;
}

struct EventSender::State {
  std::mutex mutex;
  EventBatch events;
  std::size_t senders = 0;
  bool receiving = true;
  quarn_core::WaiterList waiting;

  // Call with the lock held; it returns with it released. The waiters are resumed after the unlock
  // because a resumed reader may take the same mutex at once.
  void wake(std::unique_lock<std::mutex>& lock) {
    if (waiting.empty()) {
      lock.unlock();
      return;
    }
    std::vector<quarn_core::WaiterList::Resume> wake = waiting.take_all();
    lock.unlock();
    for (auto& resume : wake) resume();
  }
};

std::pair<EventSender, EventReceiver> make_event_queue() {
  auto state = std::make_shared<EventSender::State>();
  state->senders = 1;
  return {EventSender(state), EventReceiver(state)};
}

EventSender::EventSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Each copy counts as a sender and holds the stream open, while a move hands over the existing
// count.
EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

// The last sender wakes the waiters so that a suspended next can see the end. Both branches unlock
// before the reset, which may free the state and the mutex in it.
void EventSender::release() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  const bool last = --state_->senders == 0;
  if (last)
    state_->wake(lock);
  else
    lock.unlock();
  state_.reset();
}

void EventSender::send(ChatEvent&& event) const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  // Once the receiver is gone, events are dropped silently.
  if (!state_->receiving) return;
  state_->events.push(std::move(event));
  state_->wake(lock);
}

void EventSender::send(const ChatEvent& event) const {
  // A delta is appended straight from the caller's text, which spares a copy of the event.
  if (const auto* delta = std::get_if<DeltaEvent>(&event)) {
    send_delta(delta->text);
    return;
  }
  send(ChatEvent(event));
}

void EventSender::send_delta(std::string_view text) const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->receiving) return;
  state_->events.push_delta(text);
  state_->wake(lock);
}

EventReceiver::EventReceiver(std::shared_ptr<EventSender::State> state)
    : state_(std::move(state)) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept : state_(std::move(other.state_)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // The old queue is closed by gone's destructor, just as if this receiver had been destroyed.
    EventReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!state_) return;
  // Declared before the lock, so it is destroyed after it and senders do not wait while the events
  // are freed.
  EventBatch dropped;  // freed outside the lock
  const std::lock_guard lock(state_->mutex);
  state_->receiving = false;
  std::swap(dropped, state_->events);
}

// An empty result means only that nothing waits now, not that the stream has ended as it does for
// next.
std::optional<ChatEvent> EventReceiver::try_next() {
  const std::lock_guard lock(state_->mutex);
  if (state_->events.empty()) return std::nullopt;
  return state_->events.pop();
}

std::vector<ChatEvent> EventReceiver::take_waiting() { return take_batch().take_all(); }

EventBatch EventReceiver::take_batch() {
  EventBatch out;
  const std::lock_guard lock(state_->mutex);
  std::swap(out, state_->events);
  return out;
}

quarn_core::Async<std::optional<ChatEvent>> EventReceiver::next() {
  // The coroutine's own reference keeps the state alive while it is suspended, whatever happens to
  // the receiver.
  const std::shared_ptr<EventSender::State> state = state_;
  {
    // Most events are already waiting: no suspension for them.
    const std::lock_guard lock(state->mutex);
    if (!state->events.empty()) co_return state->events.pop();
  }
  for (;;) {
    std::optional<ChatEvent> out;
    bool ended = false;
    co_await quarn_core::suspend_on(state, state->mutex, state->waiting, [&] {
      // Events are checked before the sender count, so those queued before the last sender left
      // are still delivered.
      if (!state->events.empty()) {
        out.emplace(state->events.pop());
        return true;
      }
      if (state->senders == 0) {
        ended = true;
        return true;
      }
      return false;
    });
    if (out || ended) co_return out;
  }
}

}  // namespace quarn_agent::harness
