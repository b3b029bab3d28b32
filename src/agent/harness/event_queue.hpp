#pragma once
// The queue that carries one turn's events to its response: unbounded and
// first in, first out. Senders never wait and never fail, and may be copied
// to worker threads; the one receiver awaits the next event on its own
// executor and sees the end once every sender is gone and nothing is left.

#include <memory>
#include <optional>
#include <utility>

#include "agent/harness/chat_event.hpp"
#include "core/async/async.hpp"

namespace quarn_agent::harness {

class EventSender;
class EventReceiver;

[[nodiscard]] std::pair<EventSender, EventReceiver> make_event_queue();

class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Dropped when the receiver is gone.
  void send(ChatEvent event) const;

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

 private:
  friend std::pair<EventSender, EventReceiver> make_event_queue();
  explicit EventReceiver(std::shared_ptr<EventSender::State> state);

  std::shared_ptr<EventSender::State> state_;
};

}  // namespace quarn_agent::harness
