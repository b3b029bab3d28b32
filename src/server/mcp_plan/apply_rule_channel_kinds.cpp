// Plan kinds that change an alarm rule or the collection channels. The rule
// is saved by the rule operation the rule routes use. The channel kinds keep the project lock until the new settings are saved and in
// force: released earlier, two applies could both start from the old list and
// the second would drop the first one's change.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "server/changes/alarm_rule_changes.hpp"
#include "server/channels/validate.hpp"
#include "server/changes/refresh.hpp"
#include "server/mcp_plan/apply_kinds.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/mcp_plan/bound_tags.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::mcp_plan::apply {
namespace {

namespace json = quarn_core::json;
using quarn_core::Result;
using quarn_core::channel::ChannelConfig;

// Tags bound to the channel by id fall back to the default channel: an empty
// id. The table is saved only when a tag changed.
quarn_core::Status release_bound_tags(const Context& ctx, std::string_view channel_id) {
  auto tags = project::load_tags(ctx.state.data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  bool changed = false;
  for (auto& tag : *tags) {
    if (quarn_core::text::trim(tag.channel_id) != channel_id) continue;
    tag.channel_id.clear();
    changed = true;
  }
  if (!changed) return {};
  return project::save_tags(ctx.state.data_dir, *tags, ctx.state.runtime->clock);
}

}  // namespace

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const UpsertAlarmRule& action) {
  changes::SaveAlarmRule save{.rule = action.rule, .mode = changes::KeyedWrite::upsert};
  auto saved = co_await changes::save_alarm_rule(ctx.state, std::move(save));
  if (!saved) {
    // A rule the checks refuse now: the tags or screens changed since the preview.
    const quarn_core::Error& error = saved.error();
    if (error.kind() == quarn_core::ErrorKind::invalid_input)
      co_return refused(fmt::format("二次校验失败：{}",
                                    join_messages(error.details().value_or(
                                        std::vector<std::string>{error.message()}))));
    co_return std::unexpected(std::move(saved.error()));
  }
  const quarn_core::alarm::AlarmRule& rule = saved->rule;
  co_return Applied{
      fmt::format("已{}报警规则「{}」({})", saved->replaced ? "更新" : "新增", rule.name, rule.id),
      json::Object{{"rule_id", rule.id}, {"updated", saved->replaced}}};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const UpsertChannel& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  if (auto problems = channels::validate_channel_driver(action.channel, *ctx.state.plugins);
      !problems.empty())
    co_return refused(fmt::format("二次校验失败：{}", join_messages(problems)));
  auto channel = action.channel.normalized();
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  runtime::CollectConfig settings = runtime::collect_config(*ctx.state.runtime);
  // The list in force is stored, so an implicit default channel stays.
  std::vector<ChannelConfig> list = settings.effective_channels();
  const auto same = std::ranges::find(list, channel->id, &ChannelConfig::id);
  const bool updated = same != list.end();
  if (updated)
    *same = *channel;
  else
    list.push_back(*channel);
  settings.channels = std::move(list);
  auto applied = co_await ctx.state.refresh->apply_collect_config(std::move(settings));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  guard.release();
  json::Object details{{"channel", quarn_core::record::to_value(*channel)},
                       {"total_channels", applied->effective_channels().size()}};
  co_return Applied{
      fmt::format("已{}通信通道「{}」({})", updated ? "更新" : "新增", channel->name, channel->id),
      std::move(details)};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteChannel& action) {
  auto guard = co_await ctx.state.project_lock->lock();
  runtime::CollectConfig settings = runtime::collect_config(*ctx.state.runtime);
  std::vector<ChannelConfig> list = settings.effective_channels();
  if (list.size() < 2 || std::ranges::find(list, action.id, &ChannelConfig::id) == list.end())
    co_return refused(
        fmt::format("二次校验失败：通道「{}」不存在或是最后一条通道", action.id));
  if (!action.force) {
    // A table that cannot be read binds nothing.
    auto tags =
        co_await quarn_core::run_blocking([&] { return project::load_tags(ctx.state.data_dir); });
    const std::size_t bound = tags ? count_matching(*tags, action.id) : 0;
    if (bound > 0)
      co_return refused(fmt::format("二次校验失败：通道「{}」下仍有 {} 个绑定变量", action.id,
                                    bound));
  } else {
    auto released =
        co_await quarn_core::run_blocking([&] { return release_bound_tags(ctx, action.id); });
    if (!released) co_return std::unexpected(std::move(released.error()));
  }
  std::erase_if(list, [&](const ChannelConfig& c) { return c.id == action.id; });
  settings.channels = std::move(list);
  auto applied = co_await ctx.state.refresh->apply_collect_config(std::move(settings));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  guard.release();
  co_return Applied{fmt::format("已删除通信通道「{}」", action.id),
                    json::Object{{"deleted", action.id},
                                 {"remaining_channels", applied->effective_channels().size()}}};
}

}  // namespace halvane::mcp_plan::apply
