#pragma once
// The one way to do blocking work (file and database calls, directory
// listings, hashing, child processes) from a coroutine: the work runs on the
// blocking pool and the coroutine resumes on its own executor afterwards, so
// the event loop it runs on keeps serving meanwhile. An exception thrown by
// the work is rethrown in the awaiting coroutine, as a direct call would;
// run_guarded is the one place that turns it into an error value instead.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/async/async.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/error.hpp"

namespace quarn_core {

namespace detail {

// The job is handed over on the heap: g++ 12 may copy a coroutine's by-value
// parameters bytewise, which breaks a function object holding a short string.
using Job = std::unique_ptr<std::move_only_function<void()>>;

Async<void> run_on_pool(BlockingPool& pool, Job job);

template <class R>
Async<R> take_result(Async<void> done, std::unique_ptr<std::optional<R>> slot) {
  co_await std::move(done);
  co_return std::move(**slot);
}

// The internal error "{label}：{what}" of the exception being handled, or
// "{label}：未知异常" for one that is no std::exception. Only inside a catch.
[[nodiscard]] Error current_exception_failure(std::string_view label);

// What run_guarded gives for work that returns R: a Result as it is, any
// other value as a Result of it, nothing as a Status.
template <class R>
struct GuardedResult {
  using type = Result<R>;
};
template <class T>
struct GuardedResult<Result<T>> {
  using type = Result<T>;
};
template <>
struct GuardedResult<void> {
  using type = Status;
};

}  // namespace detail

// Not a coroutine itself: `fn` is moved into the job by its own move
// constructor, and only pointers reach a coroutine frame.
template <class Fn>
  requires std::invocable<Fn&>
Async<std::invoke_result_t<Fn&>> run_blocking(BlockingPool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    auto job = std::make_unique<std::move_only_function<void()>>(std::move(fn));
    return detail::run_on_pool(pool, std::move(job));
  } else {
    auto slot = std::make_unique<std::optional<R>>();
    auto job = std::make_unique<std::move_only_function<void()>>(
        [fn = std::move(fn), out = slot.get()]() mutable { out->emplace(fn()); });
    auto done = detail::run_on_pool(pool, std::move(job));
    return detail::take_result<R>(std::move(done), std::move(slot));
  }
}

// On the process-wide pool.
template <class Fn>
  requires std::invocable<Fn&>
Async<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  return run_blocking(default_blocking_pool(), std::move(fn));
}

// run_blocking for work whose exception is a fault of this system, not of
// its caller: an exception on the pool ends the work with the internal
// error "{label}：{what}", so nothing is thrown into the awaiting coroutine.
template <class Fn>
  requires std::invocable<Fn&>
Async<typename detail::GuardedResult<std::invoke_result_t<Fn&>>::type> run_guarded(
    BlockingPool& pool, std::string_view label, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  using Out = typename detail::GuardedResult<R>::type;
  return run_blocking(pool, [fn = std::move(fn), label = std::string(label)]() mutable -> Out {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return Out(fn());
      }
    } catch (...) {
      return std::unexpected(detail::current_exception_failure(label));
    }
  });
}

// On the process-wide pool.
template <class Fn>
  requires std::invocable<Fn&>
Async<typename detail::GuardedResult<std::invoke_result_t<Fn&>>::type> run_guarded(
    std::string_view label, Fn fn) {
  return run_guarded(default_blocking_pool(), label, std::move(fn));
}

}  // namespace quarn_core
