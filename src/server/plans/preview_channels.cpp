// The previews of the channel actions: upsert and delete of one channel.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record/write.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/runtime/channel_checks.hpp"
#include "server/error_text.hpp"
#include "server/changes/bound_tags.hpp"
#include "server/plans/change_lines.hpp"
#include "server/plans/preview_parts.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::plans::preview {

namespace {

namespace json = quarn_core::json;
using quarn_core::channel::ChannelConfig;
using quarn_core::record::to_value;

bool in_force(const std::vector<ChannelConfig>& channels, std::string_view id) {
  return std::ranges::find(channels, id, &ChannelConfig::id) != channels.end();
}

// The pointer aims into the given vector and holds only while that vector lives unchanged; null
// means no channel has the id.
const ChannelConfig* find_channel(const std::vector<ChannelConfig>& channels, std::string_view id) {
  const auto it = std::ranges::find(channels, id, &ChannelConfig::id);
  return it == channels.end() ? nullptr : &*it;
}

// A channel's fields, then one per connection parameter either side holds,
// so a changed address or port reads as its own line.
std::vector<std::string> channel_change_lines(const ChannelConfig* old, const ChannelConfig* now) {
  // At least one side must be non-null: no old channel means an addition, no new one a deletion,
  // and both an update.
  std::vector<ChangeField<ChannelConfig>> fields{
      field("名称", &ChannelConfig::name, true),
      field("类型", &ChannelConfig::kind, true),
      field("协议", &ChannelConfig::protocol, true),
      field("插件", &ChannelConfig::plugin_id),
      field("启用", &ChannelConfig::enabled),
      field("默认周期", &ChannelConfig::default_poll_ms, false, "ms"),
      field("超时", &ChannelConfig::timeout_ms, false, "ms"),
      field("采集方式", &ChannelConfig::collect_mode_override),
  };
  // The keys of both sides are merged without repeats: with a and b in the old params and b and c
  // in the new, the lines cover a, b and c. Sorting keeps their order independent of which side
  // named a key first.
  std::vector<std::string> keys;
  for (const ChannelConfig* c : {old, now}) {
    const json::Object* params = c != nullptr ? c->params.if_object() : nullptr;
    if (params == nullptr) continue;
    for (const auto& [key, value] : *params)
      if (std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
  }
  std::ranges::sort(keys);
  for (const std::string& key : keys)
    fields.push_back({fmt::format("参数 {}", key), [key](const ChannelConfig& c) {
                        // A key that this side lacks reads as "（无）", so an added or dropped
                        // parameter still shows as a change.
                        const json::Object* params = c.params.if_object();
                        const json::Value* v = params != nullptr ? params->find(key) : nullptr;
                        return v != nullptr ? shown_value(*v) : std::string("（无）");
                      }});
  const ChannelConfig& named = now != nullptr ? *now : *old;
  std::vector<std::string> lines;
  if (old == nullptr) lines.push_back(change_line(fmt::format("通道「{}」", named.id), "（无）", "新增"));
  if (now == nullptr) lines.push_back(change_line(fmt::format("通道「{}」", named.id), "存在", "（删除）"));
  for (std::string& line : change_lines(fields, old, now)) lines.push_back(std::move(line));
  return capped(std::move(lines));
}

}  // namespace

// Builds the draft without changing any channel. The normalized config and an empty error list are
// both needed before the draft gets change lines and an action to keep.
quarn_core::Result<Draft> upsert_channel(const request::UpsertChannel& req, const AppState& state) {
  const ChannelConfig& given = req.channel;
  Draft d;
  d.errors = runtime::validate_channel_driver(given, state.plugins->records());
  std::optional<ChannelConfig> normal;
  if (auto n = given.normalized()) normal = std::move(*n);  // its failure is among the errors

  const std::vector<ChannelConfig> channels =
      runtime::collect_config(*state.runtime).effective_channels();
  // The lookup uses the normalized id, the one that would be stored, so an id that normalization
  // alters is still matched with its existing channel.
  const bool is_update = normal && in_force(channels, normal->id);
  const bool executable = normal && d.errors.empty();
  const std::string label =
      format_label_with_id(normal).value_or(fmt::format("「{}」", given.id));
  if (!executable) {
    d.summary = fmt::format("通信通道 {} 预检未通过，共 {} 项错误", label, d.errors.size());
  } else if (is_update) {
    d.summary = fmt::format("将增量更新通信通道 {}（仅重置本通道，不影响其他通道）", label);
  } else {
    d.summary = fmt::format("将新增通信通道 {}（协议 {}，只读模式）", label, given.protocol);
  }
  // When normalization fails, the impact shows the channel as it was given, so a refused draft
  // still tells what was asked.
  d.impact = json::Object{{"channel", to_value(normal ? *normal : given)},
                          {"incremental_reload", true},
                          {"is_update", is_update}};
  if (executable) {
    // The lines must be built before the next step moves the normalized config away.
    d.changes = channel_change_lines(find_channel(channels, normal->id), &*normal);
    // The normalized config is kept, not the given one, so the plan holds the same values its
    // change lines show.
    d.keep = UpsertChannel{std::move(*normal)};
  }
  return d;
}

quarn_core::Result<Draft> delete_channel(const request::DeleteChannel& req, const AppState& state) {
  const std::vector<ChannelConfig> channels =
      runtime::collect_config(*state.runtime).effective_channels();
  Draft d;
  // An unknown id is reported without the last-channel error. With one channel left the deletion
  // is refused; with two it may go on.
  if (!in_force(channels, req.id)) {
    d.errors.push_back(fmt::format("找不到通信通道「{}」", req.id));
  } else if (channels.size() < 2) {
    d.errors.emplace_back("至少需保留 1 条通信通道，无法删除最后一条通道");
  }

  auto tags = project::load_tags(state.data_dir);
  const std::vector<std::string> bound =
      tags ? changes::matching_tag_names(*tags, req.id) : std::vector<std::string>{};
  if (!bound.empty()) {
    // Three bound tags without force add an error and block the draft; with force they add a
    // warning and the draft can still be kept.
    if (req.force) {
      d.warnings.push_back(fmt::format("通道「{}」下仍有 {} 个显式绑定变量，删除后将退回默认通道",
                                       req.id, bound.size()));
    } else {
      d.errors.push_back(fmt::format(
          "通道「{}」下仍有 {} 个显式绑定变量，请先改绑或设置 force=true", req.id, bound.size()));
    }
  }
  // The summary quotes the first error only, so an unknown id or a last channel takes precedence
  // over bound tags; the full list stays in errors.
  d.summary = d.errors.empty()
                  ? fmt::format("将删除通信通道「{}」（其余通道不受影响）", req.id)
                  : fmt::format("删除通信通道「{}」被拦截：{}", req.id, d.errors.front());
  json::Array names(bound.begin(), bound.end());
  d.impact = json::Object{
      {"bound_tags", std::move(names)}, {"channel_id", req.id}, {"force", req.force}};
  if (d.errors.empty()) {
    // No errors means the id was found above, so the old side is not null here, as the helper
    // needs when the new side is null.
    std::vector<std::string> lines = channel_change_lines(find_channel(channels, req.id), nullptr);
    if (!bound.empty())
      lines.insert(lines.begin() + 1, change_line(fmt::format("{} 个绑定变量的通道", bound.size()),
                                                  req.id, "默认通道"));
    // The list is capped again because the line about bound tags may have been added after the
    // helper's own cap.
    d.changes = capped(std::move(lines));
    d.keep = DeleteChannel{req.id, req.force};
  }
  return d;
}

}  // namespace halvane::plans::preview
