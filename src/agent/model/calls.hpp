#pragma once
// Calls of the one configured model service. Every call blocks for as long as
// the service takes, a stream as long as bytes keep coming: it is meant for a
// thread of the model-call pool, reached from a coroutine through
// co_await quarn_core::run_blocking(model_call_pool(), …), never for the
// process-wide pool that serves the plant. A failure is one text for the user
// from which the key has been removed, with its kind: upstream when the
// service could not be reached or answered badly, invalid_input for settings
// that cannot make a request, internal for this computer's own faults.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_core {
class BlockingPool;
}

namespace quarn_agent::model {

// Threads of the model-call pool: every running chat turn's call (their
// number is bounded below this) and a few connection tests beside them.
// Calls beyond it wait in order.
inline constexpr std::size_t kModelCallThreads = 40;

// The threads model calls run on, apart from the process-wide pool.
[[nodiscard]] quarn_core::BlockingPool& model_call_pool();

// One HTTP exchange: posts `body` to the base URL and `path`, and gives the
// reply as one JSON value, a streamed reply folded into the whole-reply
// shape. The stop flag is read before sending, before each stream line and
// about every 100 ms of a wait for bytes; answer text goes to the sink as it arrives, and `delivered_live_text`
// (when given) says whether any did.
[[nodiscard]] CallResult<quarn_core::json::Value> exchange(
    const Model& model, std::string_view path, const quarn_core::json::Value& body,
    const StopFlag* stop = nullptr, const DeltaSink* sink = nullptr,
    bool* delivered_live_text = nullptr);

// One call without live text; a service that refuses streaming gets the
// request once more without it.
[[nodiscard]] CallResult<ModelReply> send(const Model& model,
                                          const quarn_core::json::Array& messages,
                                          const quarn_core::json::Array& tools,
                                          std::uint32_t max_tokens_base);

// One plain call with an output base of 800 tokens. A stop of the server
// before sending is the unavailable failure "已停止".
[[nodiscard]] quarn_core::Result<ModelReply> ask(const Model& model,
                                                 const quarn_core::json::Array& messages,
                                                 const quarn_core::json::Array& tools);

// One model round of a chat turn: answer text reaches the sink as it arrives
// (or once at the end when none did) and the stop flag ends it at the next line.
// A stop seen before sending (the flag's or the server's) is a reply marked
// stopped; one that cuts a reply short is that reply's failure.
[[nodiscard]] quarn_core::Result<ModelReply> ask_streaming(
    const Model& model, const quarn_core::json::Array& messages,
    const quarn_core::json::Array& tools, std::uint32_t max_tokens_base, const StopFlag& stop,
    const DeltaSink& sink);

inline constexpr std::chrono::milliseconds kProbeRetryPause{1200};

// The connection test: a plain question, then a request with one tool to see
// whether the service takes tool definitions. Never fails.
[[nodiscard]] ProbeReport probe(const Model& model,
                                std::chrono::milliseconds retry_pause = kProbeRetryPause);

}  // namespace quarn_agent::model
