#include "core/async/run_blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/loop_thread.hpp"

#include <exception>
#include <mutex>
#include <vector>

namespace quarn_core::detail {

namespace asio = boost::asio;

Error current_exception_failure(std::string_view label) {
  std::string message(label);
  message += "：";
  try {
    throw;
  } catch (const std::exception& e) {
    message += e.what();
  } catch (...) {
    message += "未知异常";
  }
  return Error(ErrorKind::internal, std::move(message));
}

namespace {

struct GateState {
  std::mutex mutex;
  bool open = true;
};

// Closes when its execution context shuts down, before the context's queued
// handlers are destroyed. A pool thread hands a resumption back only while
// holding the gate open, so a loop torn down while work is still running
// (a stop that abandons its tasks) is never touched afterwards.
class ResumeGate final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ResumeGate(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<GateState>()) {}

  [[nodiscard]] std::shared_ptr<GateState> state() const { return state_; }

 private:
  void shutdown() override {
    const std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

  std::shared_ptr<GateState> state_;
};

asio::execution_context::id ResumeGate::id;

// The resumption of a coroutine whose loop is gone can neither run nor be
// destroyed: both would reach into the freed context. It is kept here, never
// freed, and stays reachable so leak checks do not report it.
void abandon(std::move_only_function<void()> resumption) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::move_only_function<void()>>();
  const std::lock_guard lock(mutex);
  kept->push_back(std::move(resumption));
}

// A coroutine's resumption with the work guard that kept its loop running.
template <class Handler, class Work>
struct Resumption {
  Handler handler;
  Work work;
  void operator()() {
    work.reset();
    std::move(handler)();
  }
};

}  // namespace

Async<void> run_on_pool(BlockingPool& pool, Job job) {
  std::exception_ptr failure;
  // The job and the failure live in this frame, which stays suspended until
  // the pool thread has handed the resumption back; the operation is not
  // cancellable, so the frame cannot go away under the job.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, job = job.get(), &failure](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto gate = asio::use_service<ResumeGate>(
                        asio::query(work.get_executor(), asio::execution::context))
                        .state();
        pool.post([job, &failure, gate = std::move(gate), handler = std::move(handler),
                   work = std::move(work)]() mutable {
          try {
            const OffLoopScope off_loop;
            (*job)();
          } catch (...) {
            failure = std::current_exception();
          }
          // The work guard travels with the resumption and is released on the
          // loop. Every copy of the loop's executor this thread takes is gone
          // before the gate is let go: the last copy of a strand releases its
          // state into the context's strand service, and the context may be
          // torn down as soon as the resumption has run.
          const std::lock_guard lock(gate->mutex);
          Resumption<decltype(handler), decltype(work)> resumption{std::move(handler),
                                                                   std::move(work)};
          if (!gate->open) {
            abandon(std::move(resumption));
            return;
          }
          asio::post(resumption.work.get_executor(), std::move(resumption));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarn_core::detail
