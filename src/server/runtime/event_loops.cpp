#include "server/runtime/event_loops.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/loop_thread.hpp"

#include <optional>
#include <thread>
#include <vector>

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
  // With one loop per CPU of the mask, each loop keeps to its CPU. Left to
  // the scheduler, loop threads woken together (a frame for every session of
  // a screen) may queue on one CPU for milliseconds while others idle, and
  // the sessions of the waiting loops get their bytes that late. The blocking
  // pool's threads stay free to move away from them. Fewer loops (tests,
  // tools) are not pinned: they would all crowd onto the mask's first CPUs.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  const bool pin = cpus.size() == impl_->loops.size();
  for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
    auto& loop = impl_->loops[i];
    if (loop->thread.joinable()) continue;
    const int cpu = pin ? cpus[i] : -1;
    loop->thread = std::thread([ctx = &loop->context, cpu] {
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)sched_setaffinity(0, sizeof(one), &one);
      }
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
