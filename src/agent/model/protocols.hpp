#pragma once
// The wire protocols of the model client, chosen by the model's `api`. Each
// supplies the request body, the reader of a whole reply, the fold of a
// streamed reply into the whole-reply shape, and the answer text of one
// stream event as it arrives.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::model {

// Folds the events of one stream as they arrive, so only the folded reply is
// kept; the result is the same as folding the collected list once at the end.
class StreamFold {
 public:
  virtual ~StreamFold() = default;
  // `data` is the event's data parsed, or null when it is "[DONE]" or not JSON.
  virtual void add(const StreamEvent& event, const quarn_core::json::Value* data) = 0;
  // The reply in the protocol's whole-reply shape, or an upstream error: the
  // stream the service sent does not make a reply.
  [[nodiscard]] virtual quarn_core::Result<quarn_core::json::Value> finish() = 0;
};

// Feeds every event to the fold, "[DONE]" and text that is not JSON as null
// data, and gives its finish.
[[nodiscard]] quarn_core::Result<quarn_core::json::Value> fold_events(
    StreamFold& fold, std::span<const StreamEvent> events);

struct ProtocolEntry {
  std::string_view path;  // after the base URL and "/"
  quarn_core::json::Value (*build)(const Model& model, const quarn_core::json::Array& messages,
                                   const quarn_core::json::Array& tools,
                                   std::uint32_t max_tokens_base);
  // Whether a whole reply holds an answer at all ("模型服务没给回答" otherwise).
  bool (*has_answer)(const quarn_core::json::Value& reply);
  ModelReply (*read)(const quarn_core::json::Value& reply);
  std::unique_ptr<StreamFold> (*make_fold)();
  // Hands the event's answer text to the sink, each non-empty piece once;
  // true when it handed any.
  bool (*live_text)(const quarn_core::json::Value& data, const DeltaSink& sink);
};

// "responses", "anthropic", and chat-completions for any other text.
[[nodiscard]] const ProtocolEntry& protocol_entry(std::string_view api);

}  // namespace quarn_agent::model
