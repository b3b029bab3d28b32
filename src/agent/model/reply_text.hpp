#pragma once
// The texts a model call shows the user: service errors masked and clipped,
// and the text of a message's content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::model {

// Characters of a service's text kept in a message.
inline constexpr std::size_t kClipChars = 240;

// The first 240 characters and "…" when the text is longer.
[[nodiscard]] std::string clip_body(std::string_view text);

// The key (as given and percent-encoded) and the query of the base URL, each
// replaced by "***".
[[nodiscard]] std::string redact_key(std::string_view text, const Model& model);

// "模型服务返回出错：{}" with the text masked, then clipped, and the status kept.
[[nodiscard]] CallError service_error(std::optional<std::uint16_t> status, const Model& model,
                                      std::string_view text);

// The body parsed as JSON, or "模型服务返回的不是 JSON" with the status.
[[nodiscard]] CallResult<quarn_core::json::Value> parse_json_reply(std::uint16_t status,
                                                                    std::string_view body);

// The error text of a value with a non-null "error" member: its "message"
// when that is a string, else the member as compact JSON.
[[nodiscard]] std::optional<std::string> error_message_of(const quarn_core::json::Value& value);

// A message content as plain text: a string as it is, the text parts of an
// array joined, null as nothing, anything else as compact JSON.
[[nodiscard]] std::string content_text(const quarn_core::json::Value& content);

}  // namespace quarn_agent::model
