/*
 * Saves and deletes communication channels by editing a copy of the collect settings and handing
 * it to apply_collect_config. The project lock is held from the first check until that apply has
 * returned, so the list being edited cannot be replaced by another change that takes the lock. A
 * delete also looks at the tag table: bound tags either block it or, when forced, are released in
 * the same apply. Replies carry the settings the apply returned, not the local copy, which has
 * been moved away.
 */
#include "server/changes/channel_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/changes/bound_tags.hpp"
#include "server/changes/refresh.hpp"
#include "server/runtime/channel_checks.hpp"
#include "server/project/project_change.hpp"
#include "server/project/project_files.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::changes {
namespace {

using quarn_core::Error;
using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_core::channel::ChannelConfig;

// The tag table with every tag bound to `channel_id` released to the default
// channel, and the names released; no table when none is bound. Blocking.
struct ReleasedTags {
  std::vector<std::string> names;
  // An empty optional means the tag file has no part in the change.
  std::optional<std::vector<quarn_core::tag_table::TagDef>> table;
};

Result<ReleasedTags> release_bound_tags(const AppState& state, std::string_view channel_id) {
  auto tags = project::load_tags(state.data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  // The names are collected before the loop clears the channel ids, because afterwards these tags
  // would no longer match.
  ReleasedTags out{.names = matching_tag_names(*tags, channel_id), .table = std::nullopt};
  if (out.names.empty()) return out;
  for (auto& tag : *tags)
    if (bound_to(tag, channel_id)) tag.channel_id.clear();
  out.table = std::move(*tags);
  return out;
}

}  // namespace

quarn_core::Async<Result<ChannelSaved>> save_channel(const AppState& state, ChannelConfig channel) {
  auto guard = co_await state.project_lock->lock();
  // The driver is checked on the channel as it was sent, before normalized() consumes it.
  if (auto problems = runtime::validate_channel_driver(channel, state.plugins->records());
      !problems.empty())
    co_return std::unexpected(quarn_core::refusal(std::move(problems)));
  auto normalized = std::move(channel).normalized();
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  runtime::CollectConfig settings = runtime::collect_config(*state.runtime);
  // The effective list is stored, so an implicit built-in channel becomes the
  // first explicit one.
  std::vector<ChannelConfig> list = settings.effective_channels();
  // The search uses the normalised id, the form in which the channel is stored, so a match is
  // replaced in place and keeps its position in the list.
  const auto same = std::ranges::find(list, normalized->id, &ChannelConfig::id);
  // Kept as a flag because push_back below may invalidate the iterator, and the reply still needs
  // the answer.
  const bool updated = same != list.end();
  if (updated)
    *same = *normalized;
  else
    list.push_back(*normalized);
  settings.channels = std::move(list);
  project::ProjectChange no_other_files;
  auto applied =
      co_await state.refresh->apply_collect_config(std::move(settings), std::move(no_other_files));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  guard.release();
  co_return ChannelSaved{.channel = std::move(*normalized),
                         .updated = updated,
                         .settings = std::move(*applied)};
}

quarn_core::Async<Result<ChannelDeleted>> delete_channel(const AppState& state,
                                                         ChannelDeleteRequest request) {
  // Refers into the request, which the coroutine holds by value, so it stays valid across the
  // awaits.
  const std::string& id = request.id;
  auto guard = co_await state.project_lock->lock();
  runtime::CollectConfig settings = runtime::collect_config(*state.runtime);
  std::vector<ChannelConfig> list = settings.effective_channels();
  if (std::ranges::find(list, id, &ChannelConfig::id) == list.end())
    co_return quarn_core::fail(ErrorKind::not_found, fmt::format("找不到通道「{}」", id));
  // The existence test above comes first, so an unknown id is reported as not found even when a
  // single channel is left.
  if (list.size() == 1)
    co_return quarn_core::fail(ErrorKind::conflict,
                               "至少需保留 1 条通信通道，无法删除最后一条通道");
  ChannelDeleted out{.id = id};
  // A forced delete is one step: the released table goes to the runtime's
  // apply with the settings that drop the channel, and the two files are
  // committed together there, so neither is kept without the other.
  project::ProjectChange with;
  if (!request.force) {
    // A tag table that cannot be read binds nothing.
    auto tags =
        co_await quarn_core::run_blocking([&] { return project::load_tags(state.data_dir); });
    std::vector<std::string> bound = tags ? matching_tag_names(*tags, id) : std::vector<std::string>{};
    if (!bound.empty()) {
      std::string message = fmt::format(
          "通道「{}」下仍有 {} 个显式绑定变量，请先改绑或传 force=true 退回默认通道", id,
          bound.size());
      // The message gives the number of bound tags and the details carry their names, so a caller
      // can list what has to be rebound.
      co_return std::unexpected(
          Error(ErrorKind::conflict, std::move(message)).with_details(std::move(bound)));
    }
  } else {
    // Unlike the unforced path, a tag table that cannot be read fails the delete here, before any
    // settings are applied.
    auto released = co_await quarn_core::run_blocking([&] { return release_bound_tags(state, id); });
    if (!released) co_return std::unexpected(std::move(released.error()));
    out.released_tags = std::move(released->names);
    // With no tag bound this stays empty, and the apply receives only the new settings.
    with.tags = std::move(released->table);
  }
  std::erase_if(list, [&](const ChannelConfig& c) { return c.id == id; });
  settings.channels = std::move(list);
  auto applied = co_await state.refresh->apply_collect_config(std::move(settings), std::move(with));
  // On a failed apply the names gathered in out are dropped with it, so the caller is not told of
  // tags as released.
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  guard.release();
  out.settings = std::move(*applied);
  co_return out;
}

}  // namespace halvane::changes
