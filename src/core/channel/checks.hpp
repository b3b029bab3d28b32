#pragma once
// Checks of tag addresses and channel connection parameters against a
// protocol description. Messages are the users' own texts, without a prefix;
// callers may put the tag or channel name in front.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/protocol.hpp"
#include "core/json/value.hpp"
#include "core/tag_table/words.hpp"

namespace quarn_core::channel {

// None when the address and data type are acceptable, else the message of the
// first failing rule.
[[nodiscard]] std::optional<std::string> validate_tag_address(const ProtocolMeta& meta,
                                                              std::string_view address,
                                                              tag_table::DataType data_type);

// Every failure, in the order of `conn_params`; empty when acceptable. A
// `params` that is not an object holds no key.
[[nodiscard]] std::vector<std::string> validate_channel_params(const ProtocolMeta& meta,
                                                               const json::Value& params);

}  // namespace quarn_core::channel
