/*
 * Binds each wire protocol to its functions and runs a collected stream through a fold. A caller
 * takes an entry by the model's `api` and goes through its pointers, so it needs no branch on the
 * protocol. The entries are constants and hold no state of a call; that lives in the fold.
 */
#include "agent/model/protocols.hpp"

#include "agent/model/chat_protocol.hpp"
#include "agent/model/messages_protocol.hpp"
#include "agent/model/responses_protocol.hpp"
#include "core/json/reader.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::model {

quarn_core::Result<quarn_core::json::Value> fold_events(
    StreamFold& fold, std::span<const StreamEvent> events) {
  for (const StreamEvent& event : events) {
    // Events that follow "[DONE]" are still handed on; the marker does not end the loop.
    if (quarn_core::text::trim(event.data) == "[DONE]") {
      fold.add(event, nullptr);
      continue;
    }
    // The parsed value lives for one turn of the loop, so a fold must copy what it keeps.
    const auto parsed = quarn_core::json::parse(event.data);
    fold.add(event, parsed ? &*parsed : nullptr);
  }
  return fold.finish();
}

namespace {

const ProtocolEntry kChat{"chat/completions", &build_chat_request, &chat_reply_has_answer,
                          &parse_chat_reply, &make_chat_fold, &chat_live_text};

// Every whole responses reply is read; missing parts read as empty.
bool responses_reply_has_answer(const quarn_core::json::Value&) { return true; }

const ProtocolEntry kResponses{"responses", &build_responses_request, &responses_reply_has_answer,
                               &parse_responses_reply, &make_responses_fold, &responses_live_text};
const ProtocolEntry kMessages{"messages", &build_anthropic_request, &anthropic_reply_has_answer,
                              &parse_anthropic_reply, &make_anthropic_fold, &anthropic_live_text};

}  // namespace

const ProtocolEntry& protocol_entry(std::string_view api) {
  // The match is exact: "Responses" would get the chat entry.
  if (api == "responses") return kResponses;
  if (api == "anthropic") return kMessages;
  return kChat;
}

}  // namespace quarn_agent::model
