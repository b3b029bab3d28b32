/*
 * Keeps the reply limits and the shutdown flag in process-wide atomics, so threads making model
 * calls read them without a lock. Each limit is stored and loaded on its own, so a change is not
 * one atomic step across the three.
 */
#include "agent/model/call_limits.hpp"

#include <atomic>

namespace quarn_agent::model {

namespace {

std::atomic<std::size_t> g_whole_body{ReplyLimits{}.whole_body_bytes};
std::atomic<std::size_t> g_stream{ReplyLimits{}.stream_bytes};
std::atomic<std::size_t> g_slots{ReplyLimits{}.tool_call_slots};
std::atomic<bool> g_shutdown{false};

void store(const ReplyLimits& l) {
  g_whole_body.store(l.whole_body_bytes);
  g_stream.store(l.stream_bytes);
  g_slots.store(l.tool_call_slots);
}

}  // namespace

ReplyLimits reply_limits() {
  return ReplyLimits{g_whole_body.load(), g_stream.load(), g_slots.load()};
}

ScopedReplyLimits::ScopedReplyLimits(ReplyLimits limits) : previous_(reply_limits()) {
  store(limits);
}

ScopedReplyLimits::~ScopedReplyLimits() { store(previous_); }

std::string limit_text(std::size_t bytes) {
  // Zero also divides evenly, so it is excluded and prints as bytes: 8388608 gives "8 MiB", 1000
  // gives "1000 字节".
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " 字节";
}

void begin_shutdown() { g_shutdown.store(true); }
bool shutting_down() { return g_shutdown.load(std::memory_order_relaxed); }
void end_shutdown_for_tests() { g_shutdown.store(false); }

}  // namespace quarn_agent::model
