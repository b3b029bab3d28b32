/*
 * Assembles the tag list reply from the stored project, the collection runtime and its latest
 * values. A call first renews the viewing deadline, then loads the project on a blocking job; the
 * collection plan and the reference index are both derived from that one loaded view. Rows are
 * built by looking each tag name up in the index, the live values and the plan. The groups and the
 * summary are taken from the finished rows, so they have to come after them.
 */
#include "server/tags_api/tags_overview.hpp"

#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "core/record/member.hpp"
#include "core/tag_table/poll_intervals.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "server/runtime/channel_checks.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/runtime/calc_tags.hpp"
#include "server/runtime/collect_loop.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/latest_values.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/http/error_body.hpp"
#include "server/project/project_view.hpp"
#include "tags/refs/references.hpp"

namespace halvane::tags_api {
namespace {

using quarn_core::tag_table::LiveValues;
using quarn_tags::refs::ReferenceIndex;

// Has static lifetime so that references_of can return a reference even for a name the index
// lacks.
const std::vector<TagReference> kNoReferences;

// The result may point into `index`, so it must not outlive it; both row builders copy the list at
// once.
const std::vector<TagReference>& references_of(const ReferenceIndex& index, std::string_view name) {
  const auto it = index.find(name);
  return it == index.end() ? kNoReferences : it->second;
}

TagView tag_row(TagDef tag, const ReferenceIndex& index, const LiveValues& live,
                const runtime::CollectModePlan& plan) {
  TagView row;
  row.references = references_of(index, tag.name);
  row.used = !row.references.empty();
  const auto value = live.find(tag.name);
  row.live = value == live.end() ? unpolled_live(tag.name) : value->second;
  // A tag without a decision keeps `collect_policy` unset, and the key is then left out of its
  // row.
  if (const auto d = plan.decisions.find(tag.name); d != plan.decisions.end())
    row.collect_policy = TagCollectPolicy{d->second.mode, d->second.effective, d->second.reason};
  // Moved last, because every lookup above still reads `tag.name`.
  row.tag = std::move(tag);
  return row;
}

// Differs from tag_row in two ways: a missing value falls back to good quality, and the collection
// entry is fixed instead of coming from the plan.
TagView system_row(const TagDef& tag, const ReferenceIndex& index, const LiveValues& live) {
  TagView row;
  row.tag = tag;
  row.references = references_of(index, tag.name);
  row.used = !row.references.empty();
  const auto value = live.find(tag.name);
  row.live = value == live.end() ? idle_system_live(tag.name) : value->second;
  row.collect_policy = system_tag_policy();
  return row;
}

std::vector<TagChannelItem> channel_items(runtime::CollectRuntime& runtime,
                                          const runtime::CollectConfig& settings,
                                          const runtime::CollectModePlan& plan) {
  // By id; a later status of the same id wins.
  std::unordered_map<std::string, bool> online;
  for (const runtime::ChannelStatus& s : runtime::channel_list(runtime, plan))
    online.insert_or_assign(s.id, s.online);
  std::vector<TagChannelItem> items;
  for (const auto& channel : settings.effective_channels()) {
    TagChannelItem item{.id = channel.id,
                        .name = channel.name,
                        .kind = channel.kind,
                        .protocol = channel.protocol,
                        .enabled = channel.enabled};
    // A configured channel without a status stays offline, and a status whose id is not configured
    // adds no item.
    if (const auto it = online.find(channel.id); it != online.end()) item.online = it->second;
    // Without a plugin host, or when the driver's spec has no address rule, the hint stays empty.
    if (runtime.plugins) {
      const auto meta = runtime::driver_spec_of(channel, runtime.plugins->records());
      if (meta && meta->address_rule) item.address_hint = meta->address_rule->hint;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

quarn_core::Status write_reply_body(quarn_core::json::Emitter& e, const TagsOverview& overview) {
  namespace record = quarn_core::record;
  e.begin_object();
  write_tag_list_member(e, "tags", overview.tags);
  write_tag_list_member(e, "system_tags", overview.system_tags);
  record::member(e, "channels", overview.channels);
  record::member(e, "default_channel_id", overview.default_channel_id);
  record::member(e, "groups", overview.groups);
  write_summary_member(e, overview.summary);
  quarn_core::tag_table::write_allowed_poll_intervals_member(e);
  record::member(e, "read_only", overview.read_only);
  e.end_object();
  return {};
}

bool renew_tag_view(runtime::CollectRuntime& runtime) {
  const auto now = runtime.clock.monotonic();
  auto until = runtime.tag_view_until.lock();
  // The old deadline is tested before it is replaced, under the same lock, so of two calls
  // arriving together after a lapse only one gets false. With a window of 15 s, a call at 100 sets
  // 115, one at 110 returns true and sets 125, and one at exactly 125 returns false, since the
  // deadline must lie strictly ahead.
  const bool viewing = until->has_value() && **until > now;
  *until = now + kTagViewWindow;
  return viewing;
}

quarn_core::Async<http::Response> tags_overview(const AppState& state) {
  runtime::CollectRuntime& rt = *state.runtime;
  // The collection is notified only when the list was not being viewed, so repeated calls within
  // the window do not notify it again. The deadline is renewed even if the load below fails.
  if (!renew_tag_view(rt)) runtime::notify_config_changed(rt);

  auto loaded =
      co_await quarn_core::run_blocking([&] { return project::load_project_view(state.data_dir); });
  if (!loaded) co_return http::error_reply(loaded.error());
  const project::ProjectView& view = **loaded;

  // Read once, so the plan, the channel items and the default channel id all rest on the same
  // settings.
  const runtime::CollectConfig settings = runtime::collect_config(rt);
  const runtime::CollectModePlan plan = runtime::plan_collect_modes(
      view.tags, view.screens, view.rules, view.groups, &view.oee, settings);
  const ReferenceIndex index = quarn_tags::refs::collect_all_references(view);
  const LiveValues live = co_await runtime::latest_values(rt, view.tags);

  TagsOverview overview;
  overview.tags.reserve(view.tags.size());
  for (const TagDef& tag : view.tags) overview.tags.push_back(tag_row(tag, index, live, plan));
  // The set removes duplicates and sorts. Its views point into the rows of `overview.tags`, which
  // must therefore stay unchanged until `groups` is assigned below.
  std::set<std::string_view> groups;
  for (const TagView& row : overview.tags) groups.insert(row.tag.group);
  // Brings the system tags together with their values, so these rows do not use `live`, which was
  // asked for the table's own tags.
  const runtime::SystemTags system = runtime::system_tags(rt);
  overview.system_tags.reserve(system.tags.size());
  for (const TagDef& tag : system.tags)
    overview.system_tags.push_back(system_row(tag, index, system.values));
  overview.channels = channel_items(rt, settings, plan);
  overview.default_channel_id = settings.default_channel_id();
  overview.groups.assign(groups.begin(), groups.end());
  // System rows are passed as a number only, so their quality and uses do not enter the other
  // counts.
  overview.summary = usage_summary(overview.tags, overview.system_tags.size());
  co_return http::typed_reply(overview);
}

quarn_core::Async<http::Response> list_tags(const AppState& state, http::Request& /*request*/) {
  co_return co_await tags_overview(state);
}

}  // namespace halvane::tags_api
