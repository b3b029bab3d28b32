#pragma once
// The queue that carries one turn's events to its response: unbounded and
// first in, first out. Senders never wait and never fail, and may be copied
// to worker threads; the one receiver awaits the next event on its own
// executor and sees the end once every sender is gone and nothing is left.
// Deltas, most of a stream, travel as bytes: their texts sit back to back in
// one buffer, so a burst of them costs no event moves and no allocation each.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/harness/chat_event.hpp"
#include "core/async/async.hpp"

namespace quarn_agent::harness {

class EventSender;
class EventReceiver;

// Events in the order sent, a delta held as its text in the shared buffer and
// any other kind whole. The queue keeps one; a receiver may take it whole.
class EventBatch {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == entries_.size(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size() - head_; }
  // Bytes of the delta texts held, at most: what framing them needs beyond their frames.
  [[nodiscard]] std::size_t delta_bytes() const noexcept { return text_.size(); }

  void push(ChatEvent&& event);
  void push_delta(std::string_view text);
  // The first event; the batch must not be empty.
  [[nodiscard]] ChatEvent pop();
  // Every event, made whole.
  [[nodiscard]] std::vector<ChatEvent> take_all();

  // Each event in order: on_delta(std::string_view) for a delta's text,
  // on_other(const ChatEvent&) for any other kind.
  template <class OnDelta, class OnOther>
  void visit(OnDelta&& on_delta, OnOther&& on_other) const {
    for (std::size_t i = head_; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.size == kOther)
        on_other(others_[e.begin]);
      else
        on_delta(std::string_view(text_).substr(e.begin, e.size));
    }
  }

 private:
  static constexpr std::size_t kOther = static_cast<std::size_t>(-1);
  // A delta's place in text_, or (size kOther) an index into others_.
  struct Entry {
    std::size_t begin;
    std::size_t size;
  };
  void drop_taken();
  void clear() noexcept;

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<ChatEvent> others_;
  std::size_t head_ = 0;
};

[[nodiscard]] std::pair<EventSender, EventReceiver> make_event_queue();

class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Dropped when the receiver is gone. A delta's text is copied and the
  // event left as it was; any other kind is moved from.
  void send(ChatEvent&& event) const;
  // The same for an event the caller keeps.
  void send(const ChatEvent& event) const;
  // A delta, its text copied in: no event is made for it.
  void send_delta(std::string_view text) const;

  struct State;

 private:
  friend std::pair<EventSender, EventReceiver> make_event_queue();
  explicit EventSender(std::shared_ptr<State> state);
  void release();

  std::shared_ptr<State> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event, or nothing at the end. One wait at a time.
  quarn_core::Async<std::optional<ChatEvent>> next();
  // An event already waiting, without suspending; nothing when none waits
  // (the end included).
  [[nodiscard]] std::optional<ChatEvent> try_next();
  // Every event already waiting, in order, taken at once; empty when none
  // waits (the end included).
  [[nodiscard]] std::vector<ChatEvent> take_waiting();
  // The same, as the queue holds them: deltas stay texts.
  [[nodiscard]] EventBatch take_batch();

 private:
  friend std::pair<EventSender, EventReceiver> make_event_queue();
  explicit EventReceiver(std::shared_ptr<EventSender::State> state);

  std::shared_ptr<EventSender::State> state_;
};

}  // namespace quarn_agent::harness
