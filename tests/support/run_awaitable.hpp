#pragma once
// Runs coroutines to completion on a test's own io_context, so asynchronous
// code can be checked with plain assertions. Exceptions are rethrown here.
// The test's thread counts as an event loop while it runs them, so a blocking
// call that would stall the server's loop aborts the sanitizer build here too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/loop_thread.hpp"

namespace halvane_test {

template <class T>
T run_awaitable(boost::asio::io_context& ioc, quarn_core::Async<T> work) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ioc,
      [&]() -> quarn_core::Async<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(work);
        } else {
          out.emplace(co_await std::move(work));
        }
      },
      [&](std::exception_ptr e) { error = e; });
  ioc.restart();
  {
    const quarn_core::LoopThreadMark mark;
    ioc.run();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

template <class T>
T run_awaitable(quarn_core::Async<T> work) {
  boost::asio::io_context ioc;
  return run_awaitable(ioc, std::move(work));
}

// Starts every coroutine at once and waits for all; results in input order.
template <class T>
std::vector<T> run_awaitables(std::vector<quarn_core::Async<T>> works) {
  boost::asio::io_context ioc;
  std::vector<std::optional<T>> outs(works.size());
  std::exception_ptr error;
  for (std::size_t i = 0; i < works.size(); ++i) {
    boost::asio::co_spawn(
        ioc,
        [&outs, i, w = std::move(works[i])]() mutable -> quarn_core::Async<void> {
          outs[i].emplace(co_await std::move(w));
        },
        [&](std::exception_ptr e) {
          if (e && !error) error = e;
        });
  }
  {
    const quarn_core::LoopThreadMark mark;
    ioc.run();
  }
  if (error) std::rethrow_exception(error);
  std::vector<T> results;
  results.reserve(outs.size());
  for (auto& o : outs) results.push_back(std::move(*o));
  return results;
}

}  // namespace halvane_test
