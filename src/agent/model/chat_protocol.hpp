#pragma once
// The chat-completions wire protocol. The conversation and the tools are kept
// in this protocol's form already, so the request carries them almost as
// they are; a streamed reply is folded chunk by chunk back into the shape of
// a whole reply.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "agent/model/protocols.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::model {

// model, messages (a message with image attachments gets a text part and
// image_url parts), max_tokens, stream, stream_options, the tools with
// tool_choice "auto" when there are any, and the thinking members.
[[nodiscard]] quarn_core::json::Value build_chat_request(const Model& model,
                                                         const quarn_core::json::Array& messages,
                                                         const quarn_core::json::Array& tools,
                                                         std::uint32_t max_tokens_base);

// The first choice's message as it came (null when missing) and the usage.
[[nodiscard]] ModelReply parse_chat_reply(const quarn_core::json::Value& reply);

// Whether "choices" is a non-empty array.
[[nodiscard]] bool chat_reply_has_answer(const quarn_core::json::Value& reply);

[[nodiscard]] std::unique_ptr<StreamFold> make_chat_fold();

// The fold of a whole collected stream: {"choices": [{"message", "finish_reason"}],
// "usage"}, or an upstream error with the text of the first error chunk.
[[nodiscard]] quarn_core::Result<quarn_core::json::Value> fold_chat_stream(
    std::span<const StreamEvent> events);

// "delta"."content" of each choice, when a non-empty string.
bool chat_live_text(const quarn_core::json::Value& data, const DeltaSink& sink);

}  // namespace quarn_agent::model
