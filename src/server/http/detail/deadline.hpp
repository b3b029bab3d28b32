#pragma once
// One timer per connection that cancels the socket's pending operations once
// the time set last has passed. Setting and clearing only store a time point,
// so a deadline per read costs no timer call while the time stays ahead.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace halvane::http::detail {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The timer runs on the socket's executor; used from it only.
  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set(Clock::time_point at);
  void set_after(Clock::duration d) { set(Clock::now() + d); }
  void clear();
  // The socket moves away (WebSocket take-over): nothing is cancelled any more.
  void release();
  // Whether the time set last ran out (and the socket's operations were cancelled).
  [[nodiscard]] bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvane::http::detail
