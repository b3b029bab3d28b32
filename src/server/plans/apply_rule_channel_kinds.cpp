// Plan kinds that change an alarm rule or the collection channels: the rule
// and channel changes the routes use, with the plan's own messages.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "alarm/engine/rule_checks.hpp"
#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "server/changes/alarm_rule_changes.hpp"
#include "server/changes/channel_changes.hpp"
#include "server/changes/refresh.hpp"
#include "server/plans/apply_kinds.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::plans::apply {

namespace json = quarn_core::json;
using quarn_core::channel::ChannelConfig;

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
  auto saved = co_await changes::save_channel(ctx.state, action.channel);
  if (!saved) {
    // The driver check lists its problems; the rest fail as they are.
    if (const auto& problems = saved.error().details())
      co_return refused(fmt::format("二次校验失败：{}", join_messages(*problems)));
    co_return std::unexpected(std::move(saved.error()));
  }
  const ChannelConfig& channel = saved->channel;
  json::Object details{{"channel", quarn_core::record::to_value(channel)},
                       {"total_channels", saved->settings.effective_channels().size()}};
  co_return Applied{fmt::format("已{}通信通道「{}」({})", saved->updated ? "更新" : "新增",
                                channel.name, channel.id),
                    std::move(details)};
}

quarn_core::Async<AppliedResult> apply_kind(const Context& ctx, const DeleteChannel& action) {
  // Named before the call: a braced temporary in a co_await argument is
  // destroyed twice by this compiler.
  changes::ChannelDeleteRequest asked{.id = action.id, .force = action.force};
  auto deleted = co_await changes::delete_channel(ctx.state, std::move(asked));
  if (!deleted) {
    const quarn_core::Error& error = deleted.error();
    // A refusal over bound tags lists them; an unknown or last channel does not.
    if (error.kind() == quarn_core::ErrorKind::conflict && error.details())
      co_return refused(fmt::format("二次校验失败：通道「{}」下仍有 {} 个绑定变量", action.id,
                                    error.details()->size()));
    if (error.kind() == quarn_core::ErrorKind::not_found ||
        error.kind() == quarn_core::ErrorKind::conflict)
      co_return refused(
          fmt::format("二次校验失败：通道「{}」不存在或是最后一条通道", action.id));
    co_return std::unexpected(std::move(deleted.error()));
  }
  co_return Applied{
      fmt::format("已删除通信通道「{}」", action.id),
      json::Object{{"deleted", action.id},
                   {"remaining_channels", deleted->settings.effective_channels().size()}}};
}

}  // namespace halvane::plans::apply
