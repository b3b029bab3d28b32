#pragma once
// A piece of work raced against a time limit on a strand of the caller's
// executor, so the answer and the timer never meet on two threads. The work
// runs to its end also when the wait gave up; its late answer is dropped.
// Asio inside: included only by host sources.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/async/async.hpp"

namespace quarn_plugins::host::race {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

template <class T>
struct Race {
  explicit Race(const Strand& strand) : timer(strand) {}
  boost::asio::steady_timer timer;
  std::optional<T> answer;
};

template <class T>
quarn_core::Async<void> answer_into(std::shared_ptr<Race<T>> race, quarn_core::Async<T> work) {
  T answer = co_await std::move(work);
  race->answer.emplace(std::move(answer));
  race->timer.cancel();
}

template <class T>
quarn_core::Async<std::optional<T>> on_strand(std::shared_ptr<Race<T>> race, Strand strand,
                                              quarn_core::Async<T> work,
                                              std::chrono::milliseconds limit) {
  race->timer.expires_after(limit);
  boost::asio::co_spawn(strand, answer_into(race, std::move(work)), boost::asio::detached);
  if (!race->answer)
    co_await race->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::move(race->answer);
}

// None: the limit passed first. `work` must own what it uses.
template <class T>
quarn_core::Async<std::optional<T>> within(std::chrono::milliseconds limit,
                                           quarn_core::Async<T> work) {
  const Strand strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto race = std::make_shared<Race<T>>(strand);
  co_return co_await boost::asio::co_spawn(strand, on_strand(race, strand, std::move(work), limit),
                                           boost::asio::use_awaitable);
}

}  // namespace quarn_plugins::host::race
