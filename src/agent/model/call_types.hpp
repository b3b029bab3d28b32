#pragma once
// What a call of the model service gives back: the reply, the failure, the
// collected events of a streamed reply and the outcome of a connection test.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::model {

// The assistant message in chat-completions form and the token counts
// {"input", "output", "total"}, whatever protocol carried them.
struct ModelReply {
  quarn_core::json::Value message;
  quarn_core::json::Object usage;
  // A streamed round that saw its stop (or the server's) before sending
  // anything: nothing was asked, and message and usage are empty.
  bool stopped = false;
};

// The failure of an exchange or of send: the text shown to the user (never
// holding the key), its kind and the reply's HTTP status when there was one,
// which the retries and the connection test read.
struct CallError {
  std::optional<std::uint16_t> status;
  std::string message;
  quarn_core::ErrorKind kind = quarn_core::ErrorKind::upstream;
  bool stopped = false;  // seen before sending; the message is then "已停止"

  [[nodiscard]] quarn_core::Error to_error() const { return quarn_core::Error(kind, message); }

  friend bool operator==(const CallError&, const CallError&) = default;
};

template <typename T>
using CallResult = std::expected<T, CallError>;

// One event of a reply's event stream: its "event:" name (empty without one)
// and its data lines joined by a line feed.
struct StreamEvent {
  std::string event;
  std::string data;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

struct ProbeReport {
  bool ok = false;
  bool accepts_tools = false;  // or the model's previous supports_tools when not settled
  std::string message;

  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

// Receives each piece of answer text as it arrives, on the calling thread.
using DeltaSink = std::function<void(std::string_view piece)>;

// A running turn's stop flag, set from another thread.
using StopFlag = std::atomic<bool>;

}  // namespace quarn_agent::model
