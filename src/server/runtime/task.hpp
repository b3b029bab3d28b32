#pragma once
// A background task that serving can abort: it runs on its own strand and
// ends at its next suspension point once aborted.

#include "server/http/async.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace halvane::runtime {

class Task {
 public:
  Task() = default;
  static Task spawn(const boost::asio::any_io_executor& executor, quarn_core::Async<void> work);

  // Asks the task to stop; does not wait for it. Harmless once it has ended.
  void abort() const;
  [[nodiscard]] bool finished() const;
  // Completes once the task has ended (at once when it has).
  quarn_core::Async<void> join() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvane::runtime
