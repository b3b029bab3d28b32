#pragma once
// A background task that serving can abort: it runs on its own strand and
// ends at its next suspension point once aborted.

#include "core/async/async.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace quarn_core {

class Task {
 public:
  Task() = default;
  static Task spawn(const boost::asio::any_io_executor& executor, Async<void> work);

  // Asks the task to stop; does not wait for it. Harmless once it has ended.
  void abort() const;
  [[nodiscard]] bool finished() const;
  // Completes once the task has ended (at once when it has).
  Async<void> join() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarn_core
