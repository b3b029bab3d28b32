#include "server/runtime/event_loops.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/loop_thread.hpp"

#include <optional>
#include <thread>

namespace halvane::runtime {

namespace asio = boost::asio;

std::size_t cpus_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {

// An io_context whose services can be shut down ahead of its destruction.
class LoopContext : public asio::io_context {
 public:
  // Told that one thread runs it: completions queued from that thread stay
  // on its private queue; posts from other threads still lock.
  LoopContext() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

}  // namespace

struct EventLoops::Impl {
  struct Loop {
    LoopContext context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
};

EventLoops::EventLoops(std::size_t count) : impl_(std::make_unique<Impl>()) {
  if (count == 0) count = 1;
  impl_->loops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Impl::Loop>();
    loop->work.emplace(asio::make_work_guard(loop->context));
    impl_->loops.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  stop();
  // What is left in one loop (a connection's frame, an accept in progress)
  // may hold objects of another, so every loop drops its leftovers before
  // any loop is destroyed.
  for (auto& loop : impl_->loops) loop->context.shut_down();
}

void EventLoops::start() {
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) continue;
    loop->thread = std::thread([ctx = &loop->context] {
      const quarn_core::LoopThreadMark mark;
      ctx->run();
    });
  }
}

void EventLoops::stop() {
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

std::size_t EventLoops::size() const { return impl_->loops.size(); }

asio::any_io_executor EventLoops::executor(std::size_t index) const {
  return impl_->loops.at(index)->context.get_executor();
}

std::vector<asio::any_io_executor> EventLoops::executors() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(impl_->loops.size());
  for (const auto& loop : impl_->loops) out.push_back(loop->context.get_executor());
  return out;
}

}  // namespace halvane::runtime
