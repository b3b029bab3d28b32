#pragma once
// What a driver plugin answers through its tools. Every tool result first
// goes through parse_driver_reply, which takes the plugin's answer out of the
// MCP result; the read and browse answers are then decoded here, once, for
// the channel probe and the collection runtime alike.

#include <span>
#include <string>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/external_tag_info.hpp"
#include "collect/ulto/sample.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"

namespace quarn_collect::driver {

// The JSON parsed from the text of the first `content` element of one MCP
// tool result. `isError` exactly true is a Communication failure with that
// text (or "驱动插件返回错误" without one); text that is not JSON and a result
// without text are Protocol failures. Further elements are never read.
[[nodiscard]] DriverResult<quarn_core::json::Value> parse_driver_reply(
    const quarn_core::json::Value& result);

// One sample per requested name (a name asked twice gives one) from a read
// answer; unrequested names are ignored. `online` exactly false fails with
// the answer's `error`, else `detail`, else "现场设备断开连接"; a `samples`
// that is no object fails as a Protocol error. The read time, local
// "%H:%M:%S" of `clock`, is taken once and stands for every sample without
// an `updated_at` of its own.
[[nodiscard]] DriverResult<ulto::UltoSamples> decode_read_answer(
    const quarn_core::json::Value& answer, std::span<const std::string> names,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// parse_driver_reply, then decode_read_answer: the whole reading of a read
// tool's result.
[[nodiscard]] DriverResult<ulto::UltoSamples> read_reply_samples(
    const quarn_core::json::Value& result, std::span<const std::string> names,
    const quarn_core::Clock& clock = quarn_core::system_clock());

// The `tags` of a browse tool's result, each through the field table of
// ExternalTagInfo: an object with the eight text keys (a key given twice is
// refused, other keys ignored) or an array of exactly the eight texts. The
// answer is decoded from the tool's text itself, since a parsed value would
// already have merged a repeated key. Fails as parse_driver_reply does, and
// with a Protocol error for an answer that does not decode.
[[nodiscard]] DriverResult<std::vector<ulto::ExternalTagInfo>> decode_browse_reply(
    const quarn_core::json::Value& result);

}  // namespace quarn_collect::driver
