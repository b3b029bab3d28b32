#pragma once
// The changes of the collection channels: save (create or replace by id) and
// delete. Each replaces the settings whole and keeps the project lock until
// they are saved and in force: released earlier, two changes could both start
// from the old list and the second would drop the first one's.

#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/channel/config.hpp"
#include "core/error.hpp"
#include "server/runtime/collect_config.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::changes {

struct ChannelSaved {
  quarn_core::channel::ChannelConfig channel;  // as normalised and saved
  bool updated = false;                         // replaced a channel of that id
  runtime::CollectConfig settings;              // in force after the change
};

// Checks the channel against its driver, normalises it and inserts it, or
// replaces the channel of its id, in the list in force (an implicit built-in
// channel becomes the first explicit one). Refused (invalid_input): a driver
// check, every problem in the details; a channel that does not normalise; and
// settings that cannot be put in force, their causes kept.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ChannelSaved>> save_channel(
    const AppState& state, quarn_core::channel::ChannelConfig channel);

struct ChannelDeleteRequest {
  std::string id;  // compared byte for byte: an id that matches only after trimming is unknown
  // Delete although tags are bound to the channel; they fall back to the
  // default channel.
  bool force = false;
};

struct ChannelDeleted {
  std::string id;
  std::vector<std::string> released_tags;  // whose channel_id was cleared, in table order
  runtime::CollectConfig settings;         // in force after the change
};

// Removes a channel from the list in force. Fails not_found for an id not in
// the list, conflict for the last channel, and without `force` conflict for a
// channel that tags are bound to (their names in the details; a tag table
// that cannot be read binds nothing). With `force` the bound tags' channel_id
// is cleared, so no tag is left naming a channel that is gone: the table and
// the settings go to disk in one commit inside the apply, so a kill leaves
// both files old or both new and a failed apply keeps neither. A table that
// cannot then be read fails the delete.
[[nodiscard]] quarn_core::Async<quarn_core::Result<ChannelDeleted>> delete_channel(
    const AppState& state, ChannelDeleteRequest request);

}  // namespace halvane::changes
