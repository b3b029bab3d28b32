// The previews of the tag-table and alarm-rule actions: rename and delete of
// one tag, a batch upsert of tags, and the upsert of one alarm rule.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "alarm/engine/rule_checks.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/changes/alarm_rule_changes.hpp"
#include "server/plans/preview_parts.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/changes/check_calc_tags.hpp"
#include "server/changes/tag_changes.hpp"
#include "tags/refs/references.hpp"
#include "tags/validate/tag_rules.hpp"

namespace halvane::plans::preview {

namespace {

namespace json = quarn_core::json;
using quarn_core::record::to_value;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

bool has_tag(const std::vector<TagDef>& tags, std::string_view name) {
  return std::ranges::find(tags, name, &TagDef::name) != tags.end();
}

}  // namespace

std::string joined_errors(const std::vector<std::string>& errors) {
  return fmt::format("{}", fmt::join(errors, "；"));
}

quarn_core::Result<Draft> rename_tag(const request::RenameTag& req, const AppState& state) {
  const std::string from(quarn_core::text::trim(req.from));
  const std::string to(quarn_core::text::trim(req.to));
  Draft d;
  if (!quarn_tags::validate::is_valid_tag_name(to))
    d.errors.push_back(fmt::format(
        "变量名 '{}' 无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 字符且不能是保留字）",
        to));
  auto view = changes::load_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::vector<TagDef>& tags = (*view)->tags;
  if (!has_tag(tags, from)) d.errors.push_back(fmt::format("变量「{}」不存在", from));
  if (from != to && has_tag(tags, to))
    d.errors.push_back(fmt::format("目标变量名「{}」已存在", to));

  const quarn_tags::refs::ImportRowAction row =
      quarn_tags::refs::inspect_rename_all(from, to, **view);
  d.summary = d.errors.empty()
                  ? fmt::format("改名变量「{}」->「{}」：将联动更新 {} 处引用（画面/计算点/报警/历史/OEE）",
                                from, to, row.references.size())
                  : fmt::format("改名变量预检未通过：{}", joined_errors(d.errors));
  d.impact = to_value(row);
  if (d.errors.empty()) d.keep = RenameTag{from, to};
  return d;
}

quarn_core::Result<Draft> delete_tag(const request::DeleteTag& req, const AppState& state) {
  const std::string name(quarn_core::text::trim(req.name));
  auto view = changes::load_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  Draft d;
  if (!has_tag((*view)->tags, name)) d.errors.push_back(fmt::format("变量「{}」不存在", name));
  const quarn_tags::refs::ImportRowAction row = quarn_tags::refs::inspect_delete_all(name, **view);
  if (row.blocked)
    d.errors.push_back(
        fmt::format("变量「{}」正在被 {} 处引用，禁止直接删除，请先解绑或删除关联配置", name,
                    row.references.size()));
  d.summary = d.errors.empty()
                  ? fmt::format("删除未使用变量「{}」：无任何引用冲突，确认后可执行", name)
                  : fmt::format("删除变量「{}」已拦截：{}", name, joined_errors(d.errors));
  d.impact = to_value(row);
  if (d.errors.empty()) d.keep = DeleteTag{name};
  return d;
}

quarn_core::Result<Draft> upsert_alarm_rule(const request::UpsertAlarmRule& req,
                                            const AppState& state) {
  // Normalised and checked as the save will do it, so the plan keeps the rule
  // that is stored.
  quarn_core::alarm::AlarmRule rule = req.rule;
  changes::normalize_alarm_rule(rule);

  auto rules = project::load_alarm_rules(state.data_dir);
  if (!rules) return std::unexpected(std::move(rules.error()));
  quarn_alarm::engine::NameSet ids;
  for (const auto& r : *rules) ids.insert(r.id);
  changes::give_rule_id(rule, *rules);

  auto screens = project::load_all_screens(state.data_dir);
  if (!screens) return std::unexpected(std::move(screens.error()));

  auto tags = project::load_tags(state.data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  quarn_alarm::engine::NameSet names;
  for (const auto& t : *tags) names.insert(t.name);

  Draft d;
  d.errors = quarn_alarm::engine::validate_alarm_rule(rule, names);
  if (d.errors.empty()) {
    if (auto refused = changes::check_rule_device(rule, *screens))
      d.errors.push_back(std::move(*refused));
  }
  const bool is_update = ids.contains(rule.id);
  d.summary = d.errors.empty()
                  ? fmt::format("{}报警规则「{}」({})：监控点 {}，延时 {} 秒，回差 {}",
                                is_update ? "更新" : "新增", rule.name, rule.id, rule.tag,
                                rule.delay_sec, rule.deadband)
                  : fmt::format("报警规则校验未通过：{}", joined_errors(d.errors));
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  json::Array suppress;
  for (const auto& s : rule.suppress_statuses) suppress.emplace_back(s);
  d.impact = json::Object{{"device_screen_id", text_or_null(rule.device_screen_id)},
                          {"device_unit_id", text_or_null(rule.device_unit_id)},
                          {"is_update", is_update},
                          {"rule_id", rule.id},
                          {"suppress_statuses", std::move(suppress)},
                          {"tag", rule.tag}};
  if (d.errors.empty()) d.keep = UpsertAlarmRule{std::move(rule)};
  return d;
}

quarn_core::Result<Draft> upsert_tags(const request::UpsertTags& req, const AppState& state) {
  Draft d;
  if (req.tags.empty()) d.errors.emplace_back("tags 列表不能为空");
  const runtime::CollectConfig settings = runtime::collect_config(*state.runtime);

  std::vector<TagDef> kept;
  kept.reserve(req.tags.size());
  std::unordered_set<std::string> seen;
  for (const TagDef& given : req.tags) {
    TagDef tag = given;
    tag.name = std::string(quarn_core::text::trim(tag.name));
    if (tag.kind == TagKind::system || tag.name.starts_with(quarn_tags::validate::kSystemPrefix)) {
      d.errors.push_back(fmt::format("变量「{}」为系统保留名，不允许写入", tag.name));
      continue;
    }
    if (!seen.insert(tag.name).second) {
      d.errors.push_back(fmt::format("请求内变量名「{}」重复", tag.name));
      continue;
    }
    for (std::string& m : changes::check_tag_def(tag, settings, *state.plugins))
      d.errors.push_back(std::move(m));
    kept.push_back(std::move(tag));
  }

  auto table = project::load_tags(state.data_dir);
  std::vector<TagDef> merged = table ? std::move(*table) : std::vector<TagDef>{};
  // A kept tag replaces the first row of its name in place, else it is appended.
  std::unordered_map<std::string_view, std::size_t> wanted;
  wanted.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) wanted.emplace(kept[i].name, i);
  std::vector<bool> placed(kept.size(), false);
  std::size_t updated = 0;
  for (TagDef& row : merged) {
    const auto it = wanted.find(row.name);
    if (it == wanted.end() || placed[it->second]) continue;
    row = kept[it->second];
    placed[it->second] = true;
    ++updated;
  }
  merged.reserve(merged.size() + kept.size() - updated);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!placed[i]) merged.push_back(kept[i]);
  }
  const std::size_t added = kept.size() - updated;
  for (std::string& m : changes::check_calc_tags(*state.runtime, merged))
    d.errors.push_back(std::move(m));

  d.summary = d.errors.empty()
                  ? fmt::format("将写入 {} 个变量（新增 {}、更新 {}），全部通过协议地址与计算点校验",
                                kept.size(), added, updated)
                  : fmt::format("批量写入点表预检未通过，共 {} 项错误", d.errors.size());
  json::Array names;
  names.reserve(kept.size());
  for (const TagDef& tag : kept) names.emplace_back(tag.name);
  d.impact = json::Object{{"added", added},
                          {"names", std::move(names)},
                          {"total_requested", kept.size()},
                          {"updated", updated}};
  if (d.errors.empty()) d.keep = UpsertTags{std::move(kept)};
  return d;
}

}  // namespace halvane::plans::preview
