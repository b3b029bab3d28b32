#pragma once
// The tag, channel and realtime query tools: the gateway's point list, the tag
// table with live values and uses, the channels with their health, the
// protocol reference and the one-off read. None of them writes to a device,
// to the gateway or to a project file of its own accord; every result says so
// with `read_only` or `read_only_device`.

#include <vector>

#include "core/async/async.hpp"
#include "core/json/value.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::runtime {
struct TagCollectDecision;
}
namespace quarn_core::tag_table {
struct LiveValue;
struct TagDef;
}  // namespace quarn_core::tag_table
namespace quarn_tags::refs {
struct TagReference;
}

namespace halvane::mcp_api {

// quarn_ulto_tags: probes the gateway (the given address, else the configured
// one) and lists the points it offers, filtered and cut.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> ulto_tags_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// quarn_tags_list: the tag table, optionally with the system tags, each row
// with its latest value, collection entry and references.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> tags_list_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// One row of that list. Each pointer is null when the tag has none of it:
// no reference, no latest entry, no entry in the collection plan.
[[nodiscard]] quarn_core::json::Value tag_list_row(
    const quarn_core::tag_table::TagDef& tag,
    const std::vector<quarn_tags::refs::TagReference>* references,
    const quarn_core::tag_table::LiveValue* live, const runtime::TagCollectDecision* decision);

// quarn_channels: the channels in force and their health after one requested
// pass. Arguments are ignored.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> channels_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// quarn_driver_reference: the protocol catalogue and the collection rules.
// Never suspends.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> driver_reference_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

// quarn_read_ondemand: one read of the named tags through their channels now.
[[nodiscard]] quarn_core::Async<quarn_core::json::Value> read_ondemand_tool(
    const AppState& state, quarn_core::json::Value arguments, bool local);

}  // namespace halvane::mcp_api
