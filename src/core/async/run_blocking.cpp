#include "core/async/run_blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace quarn_core::detail {

namespace asio = boost::asio;

Async<void> run_on_pool(BlockingPool& pool, Job job) {
  std::exception_ptr failure;
  // The job and the failure live in this frame, which stays suspended until
  // the pool thread has handed the resumption back; the operation is not
  // cancellable, so the frame cannot go away under the job.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, job = job.get(), &failure](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.post([job, &failure, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            (*job)();
          } catch (...) {
            failure = std::current_exception();
          }
          // The work guard travels with the resumption and is released on the
          // loop: once the handler is posted, this thread touches nothing of
          // the loop's, which may be gone as soon as the handler has run.
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
            work.reset();
            std::move(handler)();
          });
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarn_core::detail
