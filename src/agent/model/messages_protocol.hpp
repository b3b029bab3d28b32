#pragma once
// The anthropic-style "messages" wire protocol. The builder splits off the
// system text and groups typed content blocks by role; the reader turns the
// blocks back into one assistant message. A stream is rebuilt, block by
// block, into the message a whole reply carries, so one reader serves both.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "agent/model/protocols.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::model {

// Block slots a stream may open; a service naming a higher index fails the
// call rather than having the fold grow without bound.
inline constexpr std::size_t kMaxContentBlocks = 1024;

// max_tokens, messages, model, stream true, and when there are any: system,
// tools with tool_choice {"type":"auto"}, the thinking members. No thinking
// of earlier replies is ever sent back.
[[nodiscard]] quarn_core::json::Value build_anthropic_request(
    const Model& model, const quarn_core::json::Array& messages,
    const quarn_core::json::Array& tools, std::uint32_t max_tokens_base);

// The reply's message object: text, thinking as "_thinking", tool calls
// (always present) with their input written as sorted compact JSON, and the
// usage with the cache counts added to the input.
[[nodiscard]] ModelReply parse_anthropic_reply(const quarn_core::json::Value& reply);

// Whether "content" is an array ("模型服务没给回答" otherwise).
[[nodiscard]] bool anthropic_reply_has_answer(const quarn_core::json::Value& reply);

[[nodiscard]] std::unique_ptr<StreamFold> make_anthropic_fold();

// The message rebuilt from the stream, or an upstream error.
[[nodiscard]] quarn_core::Result<quarn_core::json::Value> fold_anthropic_stream(
    std::span<const StreamEvent> events);

// Sets value[field] to its current text followed by `piece`; a missing or
// non-string member counts as empty, and a value that is not an object
// becomes an empty object first.
void append_to_field(quarn_core::json::Value& value, std::string_view field,
                     std::string_view piece);

// "delta"."text" of a content_block_delta whose delta is a text_delta.
bool anthropic_live_text(const quarn_core::json::Value& data, const DeltaSink& sink);

}  // namespace quarn_agent::model
