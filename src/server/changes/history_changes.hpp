#pragma once
// The changes of the history settings: create, replace and delete one group of
// project/history.json, and the purge of the expired day files. The group
// edits hold the project lock from their first read to their save; the
// recording reloads the groups at its next pass, so nothing else is refreshed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/async/async.hpp"
#include "core/error.hpp"
#include "core/history/group.hpp"
#include "history/history_store/storage.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::runtime {
struct CollectRuntime;
}

namespace halvane::changes {

using quarn_core::history::HistoryGroup;

inline constexpr std::size_t kGroupNameChars = 80;

// The id trimmed, the name trimmed and cut to 80 characters, the tags trimmed,
// emptied ones dropped, byte-sorted and unique; the rest as received.
[[nodiscard]] HistoryGroup normalize_group(HistoryGroup group);

// The days the day files are kept, by the groups reloaded now (none read
// counts as no group): the same figure the hourly purge of the recording
// applies. Blocking.
[[nodiscard]] std::uint32_t retention_in_force(runtime::CollectRuntime& runtime);

// Normalised and checked against the tag table's names (a table that does not
// read leaves them unchecked; the problems are a refusal). A blank id is
// generated from the name; a taken one is a conflict.
[[nodiscard]] quarn_core::Async<quarn_core::Result<HistoryGroup>> create_history_group(
    const AppState& state, HistoryGroup group);

// The group named `id`, replaced in place; the group's own id is dropped. The
// checks come before the lookup.
[[nodiscard]] quarn_core::Async<quarn_core::Result<HistoryGroup>> update_history_group(
    const AppState& state, std::string id, HistoryGroup group);

// The removed group. An empty list is saved as such, so the next read does
// not seed the defaults again.
[[nodiscard]] quarn_core::Async<quarn_core::Result<HistoryGroup>> delete_history_group(
    const AppState& state, std::string id);

struct PurgedHistory {
  std::uint64_t removed_days = 0;
  quarn_history::history_store::HistoryStorage storage{};  // right after the removal
};

// Removes the day files older than the retention in force, under the project
// lock.
[[nodiscard]] quarn_core::Async<quarn_core::Result<PurgedHistory>> purge_history(
    const AppState& state);

}  // namespace halvane::changes
