#pragma once
// The server's event loops: one io_context per CPU the process may run on,
// each run by one thread of its own and kept on that CPU. A
// connection, its WebSocket and its timers stay on the loop it was handed
// to, so nothing on the request path needs a strand or a hand-off between
// threads; blocking work goes to the blocking pool
// (core/async/run_blocking.hpp), never onto a loop.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace halvane::runtime {

// The CPUs in this process's affinity mask; at least 1.
[[nodiscard]] std::size_t cpus_available();

class EventLoops {
 public:
  // `count` loops (at least one); nothing runs until start().
  explicit EventLoops(std::size_t count);
  // Stops and joins, like stop(). A task still awaiting blocking work is
  // abandoned with its loop: the pool never resumes it on the freed loop.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // One thread per loop, the i-th kept on the i-th CPU of the process's mask
  // when there is one loop per CPU; each runs until stop(), even when idle.
  void start();
  // Stops every loop, abandoning what is still queued, and joins the threads.
  void stop();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] boost::asio::any_io_executor executor(std::size_t index) const;
  [[nodiscard]] std::vector<boost::asio::any_io_executor> executors() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::runtime
