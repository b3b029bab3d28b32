// The previews of the tag-table and alarm-rule actions: rename and delete of
// one tag, a batch upsert of tags, and the upsert of one alarm rule.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "alarm/engine/rule_checks.hpp"
#include "core/record/write.hpp"
#include "core/text/white_space.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/app_state.hpp"
#include "server/changes/alarm_rule_changes.hpp"
#include "server/plans/change_lines.hpp"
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

// Compares names exactly, so callers trim what the request gave before asking.
bool has_tag(const std::vector<TagDef>& tags, std::string_view name) {
  return std::ranges::find(tags, name, &TagDef::name) != tags.end();
}

// The rule's fields as a card lists them. Limit, condition and severity
// lead, as a rule that fires at once is most often a wrong one of these.
const std::vector<ChangeField<quarn_core::alarm::AlarmRule>>& rule_fields() {
  using quarn_core::alarm::AlarmCondition;
  using quarn_core::alarm::AlarmRule;
  using quarn_core::alarm::AlarmSeverity;
  // The list is built by this function on the first call and then shared; static initialisation
  // makes that sound when previews run on several pool threads.
  static const std::vector<ChangeField<AlarmRule>> fields = [] {
    auto condition = [](const AlarmRule& r) -> std::string {
      // The switch has no default, so a value outside the enumerators falls through to the empty
      // text below.
      switch (r.condition) {
        case AlarmCondition::high: return "高于";
        case AlarmCondition::low: return "低于";
        case AlarmCondition::equal: return "等于";
        case AlarmCondition::not_equal: return "不等于";
      }
      return "";
    };
    auto severity = [](const AlarmRule& r) -> std::string {
      switch (r.severity) {
        case AlarmSeverity::critical: return "紧急";
        case AlarmSeverity::high: return "高";
        case AlarmSeverity::medium: return "中";
        case AlarmSeverity::low: return "低";
      }
      return "";
    };
    // The order here is the order in which the card gets the fields. Condition and severity use
    // their own functions in order to show words instead of enumerators.
    return std::vector<ChangeField<AlarmRule>>{
        field("阈值", &AlarmRule::threshold, true),
        {"条件", condition, true},
        {"级别", severity, true},
        field("监控点", &AlarmRule::tag, true),
        field("名称", &AlarmRule::name, true),
        field("回差", &AlarmRule::deadband, true),
        field("延时", &AlarmRule::delay_sec, true, "秒"),
        field("启用", &AlarmRule::enabled, true),
        field("分组", &AlarmRule::group),
        field("报警文本", &AlarmRule::message),
        field("设备", &AlarmRule::device_name),
        field("抑制状态", &AlarmRule::suppress_statuses),
        field("快照变量", &AlarmRule::snapshot_tags),
        field("提醒间隔", &AlarmRule::notify_after_min, false, "分"),
        field("提醒冷却", &AlarmRule::notify_cooldown_min, false, "分"),
    };
  }();
  return fields;
}

// A tag's fields as a card lists them, the ones that decide what is read
// first; a new tag shows those that differ from a blank row.
const std::vector<ChangeField<TagDef>>& tag_fields() {
  // Built once and shared by upsert_tags and delete_tag through tag_change_lines.
  static const std::vector<ChangeField<TagDef>> fields{
      field("描述", &TagDef::desc),
      field("类型", &TagDef::kind),
      field("数据类型", &TagDef::data_type),
      field("读写", &TagDef::access),
      field("单位", &TagDef::unit),
      field("通道", &TagDef::channel_id),
      field("设备", &TagDef::device),
      field("地址", &TagDef::address),
      field("倍率", &TagDef::scale),
      field("偏移", &TagDef::offset),
      field("下限", &TagDef::lo),
      field("上限", &TagDef::hi),
      field("设定值", &TagDef::sp),
      field("小数位", &TagDef::decimals),
      field("采集周期", &TagDef::poll_interval_ms, false, "ms"),
      field("采集方式", &TagDef::collect_mode),
      field("表达式", &TagDef::expression),
      field("初值", &TagDef::initial_value),
      field("分组", &TagDef::group),
  };
  return fields;
}

// "变量「名」" before each of a tag's lines; a new tag says so first.
std::vector<std::string> tag_change_lines(const TagDef* old, const TagDef* now) {
  // At least one of the two must be given. The name comes from the new definition when there is
  // one, else from the one being deleted.
  const TagDef& named = now != nullptr ? *now : *old;
  const std::string prefix = fmt::format("变量「{}」", named.name);
  std::vector<std::string> lines;
  // A new or deleted tag gets a heading line before its fields; a tag present on both sides gets
  // field lines only.
  if (old == nullptr) lines.push_back(change_line(prefix, "（无）", "新增"));
  if (now == nullptr) lines.push_back(change_line(prefix, "存在", "（删除）"));
  for (std::string& line : change_lines(tag_fields(), old, now, prefix))
    lines.push_back(std::move(line));
  return lines;
}

}  // namespace

// Two errors A and B become "A；B"; an empty list gives an empty string.
std::string joined_errors(const std::vector<std::string>& errors) {
  return fmt::format("{}", fmt::join(errors, "；"));
}

// Checks the new name, then both names against the current table, and lists the references that
// would follow the rename. Findings are collected rather than returned one at a time; only a view
// that cannot be loaded fails the call.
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
  // Refers into the loaded view, which must stay alive for as long as the tags are used.
  const std::vector<TagDef>& tags = (*view)->tags;
  if (!has_tag(tags, from)) d.errors.push_back(fmt::format("变量「{}」不存在", from));
  // A tag is not counted as colliding with itself when both names are the same.
  if (from != to && has_tag(tags, to))
    d.errors.push_back(fmt::format("目标变量名「{}」已存在", to));

  // Inspected even when errors were found, because the row becomes the impact in both cases.
  const quarn_tags::refs::ImportRowAction row =
      quarn_tags::refs::inspect_rename_all(from, to, **view);
  d.summary = d.errors.empty()
                  ? fmt::format("改名变量「{}」->「{}」：将联动更新 {} 处引用（画面/计算点/报警/历史/OEE）",
                                from, to, row.references.size())
                  : fmt::format("改名变量预检未通过：{}", joined_errors(d.errors));
  if (d.errors.empty()) {
    // The tag's own line comes first, then one per reference, so three references make four lines
    // before capped is applied.
    std::vector<std::string> lines{change_line("变量名", from, to)};
    for (const auto& ref : row.references)
      lines.push_back(change_line(fmt::format("引用 {} {}", ref.target_name, ref.location), from, to));
    d.changes = capped(std::move(lines));
  }
  d.impact = to_value(row);
  // The trimmed names are kept, the same ones that were checked above.
  if (d.errors.empty()) d.keep = RenameTag{from, to};
  return d;
}

// Allows a deletion only when the tag exists and the inspection does not block it. Both findings
// end up in errors, and the summary, change lines and plan all follow from whether that list is
// empty.
quarn_core::Result<Draft> delete_tag(const request::DeleteTag& req, const AppState& state) {
  const std::string name(quarn_core::text::trim(req.name));
  auto view = changes::load_view(state);
  if (!view) return std::unexpected(std::move(view.error()));
  Draft d;
  const std::vector<TagDef>& tags = (*view)->tags;
  // An iterator into the view's tags. It may be the end here, so it is dereferenced only where
  // errors is empty.
  const auto stored = std::ranges::find(tags, name, &TagDef::name);
  if (stored == tags.end()) d.errors.push_back(fmt::format("变量「{}」不存在", name));
  const quarn_tags::refs::ImportRowAction row = quarn_tags::refs::inspect_delete_all(name, **view);
  // The inspection decides whether references block the deletion; the count in the message comes
  // from the same row that is shown as the impact.
  if (row.blocked)
    d.errors.push_back(
        fmt::format("变量「{}」正在被 {} 处引用，禁止直接删除，请先解绑或删除关联配置", name,
                    row.references.size()));
  d.summary = d.errors.empty()
                  ? fmt::format("删除未使用变量「{}」：无任何引用冲突，确认后可执行", name)
                  : fmt::format("删除变量「{}」已拦截：{}", name, joined_errors(d.errors));
  // An empty error list proves that the tag was found, which makes dereferencing stored valid. The
  // null second argument marks a deletion.
  if (d.errors.empty()) d.changes = capped(tag_change_lines(&*stored, nullptr));
  d.impact = to_value(row);
  if (d.errors.empty()) d.keep = DeleteTag{name};
  return d;
}

// Compares the rule with the stored rules, screens and tags. Any of the three that cannot be read
// fails the call, while faults in the rule itself become errors in the draft.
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
  // Runs before the lookups below, which go by the id the rule holds after this call.
  changes::give_rule_id(rule, *rules);

  auto screens = project::load_all_screens(state.data_dir);
  if (!screens) return std::unexpected(std::move(screens.error()));

  auto tags = project::load_tags(state.data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  // The known tag names, handed to the rule check along with the rule.
  quarn_alarm::engine::NameSet names;
  for (const auto& t : *tags) names.insert(t.name);

  Draft d;
  d.errors = quarn_alarm::engine::validate_alarm_rule(rule, names);
  // The device is checked only once the rule itself has passed, so a refusal here is then the only
  // error.
  if (d.errors.empty()) {
    if (auto refused = changes::check_rule_device(rule, *screens))
      d.errors.push_back(std::move(*refused));
  }
  // An id already among the stored rules makes this an update, which changes the verb in the
  // summary and the flag in the impact.
  const bool is_update = ids.contains(rule.id);
  const quarn_core::alarm::AlarmRule* old = nullptr;
  // Points into the loaded rules, so they must outlive the comparison below. It stays null for a
  // new rule.
  for (const auto& r : *rules) {
    if (r.id == rule.id) old = &r;
  }
  d.changes = capped(change_lines(rule_fields(), old, &rule));
  d.summary = d.errors.empty()
                  ? fmt::format("{}报警规则「{}」({})：监控点 {}，延时 {} 秒，回差 {}",
                                is_update ? "更新" : "新增", rule.name, rule.id, rule.tag,
                                rule.delay_sec, rule.deadband)
                  : fmt::format("报警规则校验未通过：{}", joined_errors(d.errors));
  // An unset optional becomes an explicit null, so the key is present in the impact either way.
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
  // The rule is moved last, as the change lines, summary and impact are all read from it.
  if (d.errors.empty()) d.keep = UpsertAlarmRule{std::move(rule)};
  return d;
}

// Checks each tag of the batch, merges the accepted ones into a copy of the tag table, and checks
// the calculated tags against that copy. One error anywhere blocks the whole batch, so there is no
// partial write to plan for.
quarn_core::Result<Draft> upsert_tags(const request::UpsertTags& req, const AppState& state) {
  Draft d;
  if (req.tags.empty()) d.errors.emplace_back("tags 列表不能为空");
  const runtime::CollectConfig settings = runtime::collect_config(*state.runtime);

  std::vector<TagDef> kept;
  kept.reserve(req.tags.size());
  std::unordered_set<std::string> seen;
  for (const TagDef& given : req.tags) {
    // Works on a copy with a trimmed name; the later checks, the merge and the plan use that form.
    TagDef tag = given;
    tag.name = std::string(quarn_core::text::trim(tag.name));
    // Reserved tags are recognised by kind or by name prefix. They are reported and left out of
    // kept, so they do not reach the merge.
    if (tag.kind == TagKind::system || tag.name.starts_with(quarn_tags::validate::kSystemPrefix)) {
      d.errors.push_back(fmt::format("变量「{}」为系统保留名，不允许写入", tag.name));
      continue;
    }
    // Names are compared after trimming, so "A" and " A" count as repeated. The first one stays
    // and later ones are reported and skipped.
    if (!seen.insert(tag.name).second) {
      d.errors.push_back(fmt::format("请求内变量名「{}」重复", tag.name));
      continue;
    }
    // A tag with errors here is still kept, so the merged check below covers it too and the person
    // sees more of the problems in one go.
    for (std::string& m : changes::check_tag_def(tag, settings, state.plugins->records()))
      d.errors.push_back(std::move(m));
    kept.push_back(std::move(tag));
  }

  auto table = project::load_tags(state.data_dir);
  std::vector<TagDef> merged = table ? std::move(*table) : std::vector<TagDef>{};
  std::vector<std::string> lines;
  // Must run before the merge below, while the rows still hold the old definitions; afterwards
  // each updated tag would be compared with itself.
  for (const TagDef& tag : kept) {
    const auto stored = std::ranges::find(merged, tag.name, &TagDef::name);
    for (std::string& line : tag_change_lines(stored == merged.end() ? nullptr : &*stored, &tag))
      lines.push_back(std::move(line));
  }
  // A kept tag replaces the first row of its name in place, else it is appended.
  std::unordered_map<std::string_view, std::size_t> wanted;
  // The keys are views of the names in kept, so kept must not be changed or moved while this map
  // is in use.
  wanted.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) wanted.emplace(kept[i].name, i);
  std::vector<bool> placed(kept.size(), false);
  std::size_t updated = 0;
  for (TagDef& row : merged) {
    const auto it = wanted.find(row.name);
    // Skips rows the request does not mention, and further rows of a name already replaced, which
    // stay as they are.
    if (it == wanted.end() || placed[it->second]) continue;
    row = kept[it->second];
    placed[it->second] = true;
    ++updated;
  }
  // Reserves the exact final size: ten rows and four kept tags, one of them an update, make
  // thirteen.
  merged.reserve(merged.size() + kept.size() - updated);
  // Tags that replaced no row are new and go to the end in the order of the request.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!placed[i]) merged.push_back(kept[i]);
  }
  // The rest of the kept tags are additions: four kept with one updated leaves three.
  const std::size_t added = kept.size() - updated;
  // Runs on the merged rows rather than the request alone, so stored tags and those of this batch
  // are checked together as the table would look after the write.
  for (std::string& m : changes::check_calc_tags(*state.runtime, merged))
    d.errors.push_back(std::move(m));

  d.summary = d.errors.empty()
                  ? fmt::format("将写入 {} 个变量（新增 {}、更新 {}），全部通过协议地址与计算点校验",
                                kept.size(), added, updated)
                  : fmt::format("批量写入点表预检未通过，共 {} 项错误", d.errors.size());
  json::Array names;
  names.reserve(kept.size());
  // The names are copied here because kept itself moves into the plan below.
  for (const TagDef& tag : kept) names.emplace_back(tag.name);
  d.impact = json::Object{{"added", added},
                          {"names", std::move(names)},
                          {"total_requested", kept.size()},
                          {"updated", updated}};
  // Change lines are shown only for a batch that can be applied; otherwise the errors speak for
  // themselves.
  if (d.errors.empty()) {
    d.changes = capped(std::move(lines));
    d.keep = UpsertTags{std::move(kept)};
  }
  return d;
}

}  // namespace halvane::plans::preview
