#pragma once
// How the server reaches one connection while it drains, and the set of
// open connections it waits for. A connection installs what the drain and
// the final cut should do to the exchange it is in: an idle connection stops
// waiting for the next request, a streamed reply ends, a WebSocket is closed
// with 1001, a request in progress finishes and its reply closes the
// connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "server/http/async.hpp"

namespace halvane::http::detail {

// Touched only on the connection's event loop.
struct ConnectionControl {
  explicit ConnectionControl(boost::asio::any_io_executor executor) : loop(std::move(executor)) {}

  boost::asio::any_io_executor loop;
  bool draining = false;
  std::function<void()> on_drain;
  std::function<void()> on_cut;
  // Bound to the connection's task: the cut ends whatever it awaits.
  boost::asio::cancellation_signal cut_signal;
};

class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  // Connections join and leave from every event loop; the set's own waits run
  // on `executor`, which must run its handlers one at a time (a loop or a
  // strand).
  explicit ConnectionSet(boost::asio::any_io_executor executor);

  // Keeps a connection in the set for as long as it lives.
  class Entry {
   public:
    Entry() = default;
    Entry(std::shared_ptr<ConnectionSet> set, ConnectionControl* control)
        : set_(std::move(set)), control_(control) {}
    Entry(Entry&& other) noexcept
        : set_(std::move(other.set_)), control_(std::exchange(other.control_, nullptr)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (set_ && control_) set_->remove(control_);
    }

   private:
    std::shared_ptr<ConnectionSet> set_;
    ConnectionControl* control_ = nullptr;
  };

  [[nodiscard]] Entry add(std::shared_ptr<ConnectionControl> control);
  [[nodiscard]] std::size_t size() const;

  // Tells every connection to finish (on its own loop).
  void drain_all();
  // Cuts every connection that is still open.
  void cut_all();
  // True once the set is empty, false at the deadline. Runs on the set's executor.
  Async<bool> wait_empty_until(std::chrono::steady_clock::time_point deadline);
  // After this, departing connections notify no one.
  void close();

 private:
  void remove(ConnectionControl* control);

  mutable std::mutex mutex_;
  std::unordered_map<ConnectionControl*, std::shared_ptr<ConnectionControl>> open_;
  bool draining_ = false;
  bool closed_ = false;
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;  // on executor_
};

}  // namespace halvane::http::detail
