#pragma once
// How a chat turn reaches the model service: one blocking streamed call per
// round. The live caller goes over HTTP; the turn's tests script the replies.

#include <cstdint>
#include <memory>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::harness {

class ModelCaller {
 public:
  virtual ~ModelCaller() = default;
  // Runs on a thread of the model-call pool; the sink is called on that
  // thread. May be called from several threads at once. As
  // model::ask_streaming: a stop seen before sending is a reply marked stopped.
  [[nodiscard]] virtual quarn_core::Result<model::ModelReply> ask_streaming(
      const model::Model& model, const quarn_core::json::Array& messages,
      const quarn_core::json::Array& tools, std::uint32_t max_tokens_base,
      const model::StopFlag& stop, const model::DeltaSink& sink) const = 0;
};

// The caller over model::ask_streaming.
[[nodiscard]] std::shared_ptr<const ModelCaller> live_model_caller();

}  // namespace quarn_agent::harness
