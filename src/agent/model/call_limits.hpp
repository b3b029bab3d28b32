#pragma once
// The bounds of one model call and the process-wide stop of every call.
// Replies are bounded because a broken or hostile service could otherwise
// fill the memory; the limits are read at each call, and tests lower them.

#include <cstddef>
#include <string>

namespace quarn_agent::model {

struct ReplyLimits {
  std::size_t whole_body_bytes = std::size_t{8} << 20;  // a reply read whole
  std::size_t stream_bytes = std::size_t{32} << 20;     // an event stream, all its bytes
  std::size_t tool_call_slots = 1024;                   // tool calls of one reply, whole or streamed
};

[[nodiscard]] ReplyLimits reply_limits();

// "8 MiB", or the bytes of a limit that is not whole MiB.
[[nodiscard]] std::string limit_text(std::size_t bytes);

// Replaces the limits while it lives (tests only; not for concurrent use).
class ScopedReplyLimits {
 public:
  explicit ScopedReplyLimits(ReplyLimits limits);
  ~ScopedReplyLimits();
  ScopedReplyLimits(const ScopedReplyLimits&) = delete;
  ScopedReplyLimits& operator=(const ScopedReplyLimits&) = delete;

 private:
  ReplyLimits previous_;
};

// Called when the server begins a graceful stop: every model call ends its
// current wait within about 100 ms with "已停止", and later calls stop at once.
void begin_shutdown();
[[nodiscard]] bool shutting_down();
// Tests only: lets calls run again after begin_shutdown.
void end_shutdown_for_tests();

}  // namespace quarn_agent::model
