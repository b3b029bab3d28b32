#pragma once
// The "responses" wire protocol. The conversation is kept in chat-completions
// form; the builder turns it into instructions and typed input items, and the
// reader turns output items back into one assistant message. A stream is
// folded by keeping its last finished response.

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

// model, input, max_output_tokens, store false, stream true, and when there
// are any: instructions (system and developer texts), flat tools with
// tool_choice "auto", reasoning.
[[nodiscard]] quarn_core::json::Value build_responses_request(
    const Model& model, const quarn_core::json::Array& messages,
    const quarn_core::json::Array& tools, std::uint32_t max_tokens_base);

// Any value: the answer text, the reasoning as "_thinking", the function
// calls (always present) and the usage.
[[nodiscard]] ModelReply parse_responses_reply(const quarn_core::json::Value& response);

[[nodiscard]] std::unique_ptr<StreamFold> make_responses_fold();

// The last completed or incomplete response of the stream, or an upstream error.
[[nodiscard]] quarn_core::Result<quarn_core::json::Value> fold_responses_stream(
    std::span<const StreamEvent> events);

// "delta" of a "response.output_text.delta" event, when a non-empty string.
bool responses_live_text(const quarn_core::json::Value& data, const DeltaSink& sink);

}  // namespace quarn_agent::model
