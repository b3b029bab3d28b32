#include "agent/model/protocols.hpp"

#include <fmt/format.h>

#include "agent/model/chat_protocol.hpp"

namespace quarn_agent::model {

namespace {

const ProtocolEntry kChat{"chat/completions", &build_chat_request, &chat_reply_has_answer,
                          &parse_chat_reply, &make_chat_fold, &chat_live_text};
// Not built yet: every call fails with protocol_missing_text.
const ProtocolEntry kResponses{"responses"};
const ProtocolEntry kMessages{"messages"};

}  // namespace

const ProtocolEntry& protocol_entry(std::string_view api) {
  if (api == "responses") return kResponses;
  if (api == "anthropic") return kMessages;
  return kChat;
}

std::string protocol_missing_text(std::string_view api) {
  return fmt::format("这个接口类型暂未接入：{}", api);
}

}  // namespace quarn_agent::model
