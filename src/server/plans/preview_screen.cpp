// The previews of the four screen actions: save, patch, delete, auto-bind.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "design/autobind/auto_bind.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/patch/patch_screen.hpp"
#include "design/topology/check_topology.hpp"
#include "design/validate/validate_screen.hpp"
#include "server/app_state.hpp"
#include "server/plans/bind_candidates.hpp"
#include "server/plans/change_lines.hpp"
#include "server/plans/preview_parts.hpp"
#include "server/changes/screen_delete.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "tags/refs/missing_tags.hpp"

namespace halvane::plans::preview {

namespace {

namespace json = quarn_core::json;
using quarn_core::record::to_value;
using quarn_core::screen::Screen;

// Used to gather the findings of several checks in one list, in the order the checks are appended.
void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

using quarn_core::screen::Unit;

// A point as its unit's line shows it: the label and the tag it reads.
std::string point_text(const quarn_core::screen::PointDef& p) {
  // A point without a label is shown by its id: id p1 with tag T1 reads "p1=T1", and with no tag
  // or an empty one just "p1".
  const std::string label = p.label.empty() ? p.id : p.label;
  return p.tag && !p.tag->empty() ? fmt::format("{}={}", label, *p.tag) : label;
}

// What a save or patch changes on a screen: its own fields, then unit by unit
// (in the stored order, added ones after) what a unit gains, loses or changes.
std::vector<std::string> screen_change_lines(const Screen* old, const Screen& now) {
  // Built once, on the first call, and shared by later ones. Zones and links are compared as sets
  // of short texts, so a link from a to b is shown as "a-b".
  static const std::vector<ChangeField<Screen>> screen_fields{
      field("标题", &Screen::title, true),
      field("副标题", &Screen::subtitle),
      field("类型", &Screen::archetype),
      field("上级画面", &Screen::parent_screen_id),
      set_field("区域", &Screen::zones,
                [](const auto& z) { return z.name.empty() ? z.id : z.name; }),
      set_field("连线", &Screen::links,
                [](const auto& l) { return fmt::format("{}-{}", l.from, l.to); }),
  };
  // Points are compared by the text of point_text, so binding p1 to another tag shows up as a
  // changed entry although the point itself stays.
  static const std::vector<ChangeField<Unit>> unit_fields{
      field("名称", &Unit::name),
      field("类型", &Unit::kind),
      field("区域", &Unit::zone),
      field("状态变量", &Unit::status_tag),
      field("下钻画面", &Unit::target_screen_id),
      set_field("测点", &Unit::points, [](const auto& p) { return point_text(p); }),
  };
  // The screen's own fields come first; old is null for a new screen.
  std::vector<std::string> lines = change_lines(screen_fields, old, &now);
  // Answers null for a null screen as well as for an unknown id, which makes each unit of a new
  // screen count as added.
  auto find_unit = [](const Screen* s, std::string_view id) -> const Unit* {
    if (s == nullptr) return nullptr;
    const auto it = std::ranges::find(s->units, id, &Unit::id);
    return it == s->units.end() ? nullptr : &*it;
  };
  // At least one side must be given, since the name is taken from whichever exists, the new one
  // first. A unit on one side only gets a single line; a unit on both is compared field by field.
  auto unit_lines = [&](const Unit* before, const Unit* after) {
    const Unit& u = after != nullptr ? *after : *before;
    const std::string prefix = fmt::format("设备「{}」", u.name.empty() ? u.id : u.name);
    if (before == nullptr) {
      lines.push_back(change_line(prefix, "（无）", "新增"));
    } else if (after == nullptr) {
      lines.push_back(change_line(prefix, "存在", "（删除）"));
    } else {
      append(lines, change_lines(unit_fields, before, after, prefix));
    }
  };
  // Goes through the old units, which covers the removed and the remaining ones. With A and B
  // stored and B and C now, this pass reports A as deleted and compares B.
  if (old != nullptr)
    for (const Unit& u : old->units) unit_lines(&u, find_unit(&now, u.id));
  // Only units with no old counterpart are left for this pass, C in that example, so no unit is
  // reported by both passes.
  for (const Unit& u : now.units)
    if (find_unit(old, u.id) == nullptr) unit_lines(nullptr, &u);
  return capped(std::move(lines));
}

}  // namespace

// Checks the requested screen for validity, topology and layout, then looks up the stored screen
// to tell an overwrite from a new one. Findings go into the draft; only a stored screen that
// cannot be read makes the call fail.
quarn_core::Result<Draft> save_screen(const request::SaveScreen& req, const AppState& state) {
  const Screen& screen = req.screen;
  const std::vector<std::string> invalid = quarn_design::validate::validate_screen(screen);
  const quarn_design::topology::TopologyReport topology =
      quarn_design::topology::check_topology(screen);
  const quarn_design::layout::ScreenLayout layout = quarn_design::layout::compute_layout(screen);
  // Not found simply means a new screen. Other errors end the preview, as an existing screen that
  // cannot be read must not be announced as new.
  auto stored = project::load_screen(state.data_dir, screen.id);
  if (!stored && stored.error().kind() != quarn_core::ErrorKind::not_found)
    return std::unexpected(std::move(stored.error()));

  // Errors of the three checks share one list, and a single entry is enough to keep the plan from
  // being stored. Warnings do not hold it back.
  Draft d;
  d.errors = invalid;
  append(d.errors, topology.errors);
  append(d.errors, layout.geometry.errors);
  d.warnings = topology.warnings;
  append(d.warnings, layout.geometry.warnings);

  json::Array new_tags;
  // The names are listed in the impact for the person to see; nothing is created here. The plan
  // keeps the sync flag rather than this list. The span presents the one screen as a list of
  // length one.
  if (req.sync_tags) {
    auto table = project::load_tags(state.data_dir);
    const std::vector<quarn_core::tag_table::TagDef> existing =
        table ? std::move(*table) : std::vector<quarn_core::tag_table::TagDef>{};
    for (auto& tag :
         quarn_tags::refs::extract_missing_tags_from_screens(std::span(&screen, 1), existing))
      new_tags.emplace_back(std::move(tag.name));
  }

  const bool overwrite = stored.has_value();
  const std::uint64_t units = screen.units.size();
  const std::uint64_t points = screen.summary().point_count;
  // Errors take precedence over the overwrite and new-screen texts, so a blocked save never reads
  // as if it would go ahead.
  if (!d.errors.empty()) {
    d.summary = fmt::format("画面「{}」({}) 预检未通过，共 {} 项错误，已阻断保存", screen.title,
                            screen.id, d.errors.size());
  } else if (overwrite) {
    const Screen& old = *stored;
    d.summary = fmt::format(
        "将覆盖已有画面「{}」({})（覆盖前自动备份）：设备 {} -> {} 台，测点 {} -> {} 个，拓扑 {} 分",
        screen.title, screen.id, old.units.size(), units, old.summary().point_count, points,
        topology.score);
  } else {
    d.summary = fmt::format("将新建画面「{}」({})：{} 台设备，{} 个测点，拓扑 {} 分", screen.title,
                            screen.id, units, points, topology.score);
  }
  d.impact = json::Object{{"geometry", to_value(layout.geometry)},
                          {"new_tags_to_create", std::move(new_tags)},
                          {"overwrite", overwrite},
                          {"point_count", points},
                          {"screen_id", screen.id},
                          {"sync_tags", req.sync_tags},
                          {"topology", to_value(topology)},
                          {"unit_count", units},
                          {"will_backup_existing", overwrite}};
  // Leaving keep empty is what makes finish report the draft as blocked. The old screen is passed
  // only on an overwrite, since stored holds no value otherwise.
  if (d.errors.empty()) {
    d.changes = screen_change_lines(overwrite ? &*stored : nullptr, screen);
    d.keep = SaveScreen{screen, req.sync_tags};
  }
  return d;
}

// Applies the operations to the stored screen and checks the result. A screen that cannot be
// loaded, a missing one included, fails the call, whereas delete_screen turns a missing one into a
// finding.
quarn_core::Result<Draft> patch_screen(const request::PatchScreen& req, const AppState& state) {
  auto stored = project::load_screen(state.data_dir, req.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto patched = quarn_design::patch::patch_screen(*stored, req.ops);

  Draft d;
  // Operations that cannot be applied are a finding, not a failure: the caller gets a blocked
  // draft with the reason. There is no patched screen to measure, so the impact names only the
  // screen.
  if (!patched) {
    d.summary = fmt::format("局部修改画面 {} 预检失败：{}", req.id, patched.error().message());
    d.errors.push_back(patched.error().message());
    d.impact = json::Object{{"screen_id", req.id}};
    return d;
  }
  const quarn_design::topology::TopologyReport topology =
      quarn_design::topology::check_topology(*patched);
  const quarn_design::layout::ScreenLayout layout = quarn_design::layout::compute_layout(*patched);
  d.errors = topology.errors;
  append(d.errors, layout.geometry.errors);
  d.warnings = topology.warnings;
  append(d.warnings, layout.geometry.warnings);

  // The stored screen is the before side and the patched one the after side, so removing one of
  // five units reads "5 -> 4 台".
  const std::uint64_t units_before = stored->units.size();
  const std::uint64_t units_after = patched->units.size();
  const std::uint64_t links_before = stored->links.size();
  const std::uint64_t links_after = patched->links.size();
  const std::uint64_t bound_before = stored->bound_point_count();
  const std::uint64_t bound_after = patched->bound_point_count();
  d.summary = fmt::format(
      "局部修改画面「{}」({})：{} 步操作，设备 {} -> {} 台，连线 {} -> {} 条，已绑点 {} -> {} 个，拓扑 {} 分",
      patched->title, req.id, req.ops.size(), units_before, units_after, links_before,
      links_after, bound_before, bound_after, topology.score);
  d.impact = json::Object{{"bound_after", bound_after},
                          {"bound_before", bound_before},
                          {"geometry", to_value(layout.geometry)},
                          {"links_after", links_after},
                          {"links_before", links_before},
                          {"op_count", req.ops.size()},
                          {"screen_id", req.id},
                          {"topology", to_value(topology)},
                          {"units_after", units_after},
                          {"units_before", units_before}};
  if (d.errors.empty()) {
    d.changes = screen_change_lines(&*stored, *patched);
    // The plan keeps the operations, not the patched screen computed here.
    d.keep = PatchScreen{req.id, req.ops, req.sync_tags};
  }
  return d;
}

// Collects what depends on the screen and describes the deletion. Dependents give warnings and
// never errors, so only a missing screen blocks it.
quarn_core::Result<Draft> delete_screen(const request::DeleteScreen& req, const AppState& state) {
  auto impact = changes::screen_delete_impact(state.data_dir, req.id);
  // A missing screen is handled below as a blocked draft; other read errors fail the call.
  if (!impact && impact.error().kind() != quarn_core::ErrorKind::not_found)
    return std::unexpected(std::move(impact.error()));

  Draft d;
  if (!impact) {
    d.summary = fmt::format("找不到监控画面：{}", req.id);
    d.errors.push_back(fmt::format("画面 ID「{}」不存在", req.id));
    d.impact = json::Object{{"screen_id", req.id}};
    return d;
  }
  const changes::DeleteCheck& check = *impact;
  // The number of links is given either way; the note that they will be cleared is added only when
  // the request asks for cleanup.
  if (!check.referenced_by_screens.empty())
    d.warnings.push_back(fmt::format("有 {} 处其他画面的下钻按钮指向此画面{}",
                                     check.referenced_by_screens.size(),
                                     req.cleanup_related ? "（将一并清除失效下钻链接）" : ""));
  if (!check.child_screens.empty())
    d.warnings.push_back(
        fmt::format("有 {} 张子画面以此画面为上级总览", check.child_screens.size()));
  // One warning covers alarm rules and OEE equipment together, so one of the two counts in it may
  // be 0.
  if (!check.alarm_rules.empty() || !check.oee_equipments.empty())
    d.warnings.push_back(fmt::format(
        "关联 {} 条报警规则与 {} 台 OEE 设备统计（{}）", check.alarm_rules.size(),
        check.oee_equipments.size(),
        req.cleanup_related ? "已开启联动清理" : "默认保留，可传 cleanup_related=true 同步清理"));
  d.summary = fmt::format(
      "删除监控画面「{}」({}，含 {} 台设备、{} 个测点)；删前自动备份，全局点表（{} 个变量）与历史数据保留",
      check.title, req.id, check.unit_count, check.point_count, check.used_tag_count);
  // The screen and its contents always make two lines. Related items are added below only when
  // cleanup will touch them.
  std::vector<std::string> lines{
      change_line(fmt::format("画面「{}」", check.title), "存在", "（删除）"),
      change_line("设备与测点", fmt::format("{} 台、{} 个", check.unit_count, check.point_count),
                  "（删除）")};
  // Without cleanup these items stay, so they appear as warnings but not as changes. With cleanup
  // and two alarm rules, a line for "2 条" follows, and empty groups get none.
  if (req.cleanup_related) {
    if (!check.alarm_rules.empty())
      lines.push_back(change_line("关联报警规则", fmt::format("{} 条", check.alarm_rules.size()),
                                  "（删除）"));
    if (!check.oee_equipments.empty())
      lines.push_back(change_line("关联 OEE 设备", fmt::format("{} 台", check.oee_equipments.size()),
                                  "（删除）"));
    if (!check.referenced_by_screens.empty())
      lines.push_back(change_line("其他画面的下钻链接",
                                  fmt::format("{} 处", check.referenced_by_screens.size()),
                                  "（清除）"));
  }
  d.changes = capped(std::move(lines));
  d.impact = to_value(check);
  // No error test is needed here, because the one case that adds an error has already returned.
  d.keep = DeleteScreen{req.id, req.cleanup_related};
  return d;
}

// Loads the screen, gathers candidate tags, matches them to points and unit states, and keeps the
// resulting report as the plan. The request is taken by value because it is read again after the
// suspensions.
quarn_core::Async<quarn_core::Result<Draft>> auto_bind(request::AutoBind req,
                                                       const AppState& state) {
  auto screen = co_await quarn_core::run_blocking([&] { return project::load_screen(state.data_dir, req.id); });
  if (!screen) co_return std::unexpected(std::move(screen.error()));
  // Only the address is moved out of the request; its id, score limit and overwrite flag are still
  // needed below.
  const std::vector<BindCandidate> candidates =
      co_await bind_candidates(state, std::move(req.ulto_url), req.include_ulto);
  quarn_design::autobind::AutoBindReport report =
      quarn_design::autobind::auto_bind_screen(*screen, candidates, req.min_score, req.overwrite);

  Draft d;
  d.summary = fmt::format(
      "画面「{}」({}) 自动绑点预检：高置信度命中 {} 个测点 + {} 个运行状态点，{} 个歧义待澄清，{} 个未匹配",
      screen->title, req.id, report.matched.size(), report.status_bindings.size(),
      report.ambiguous.size(), report.unmatched.size());
  // Ambiguous points are put to the person as questions. They get no change line, and on their own
  // they do not lead to a plan.
  for (const auto& item : report.ambiguous) d.warnings.push_back(item.question);
  d.impact = to_value(report);
  // Either kind of binding is enough for a plan, so a screen where only a unit's state was matched
  // can still be applied.
  if (!report.matched.empty() || !report.status_bindings.empty()) {
    std::vector<std::string> lines;
    // Shows each point under its owner, by label or else by id, with the tag it has now or "（未绑）"
    // on the old side.
    for (const auto& m : report.matched)
      lines.push_back(change_line(fmt::format("测点 {}/{}", m.owner_name, m.label.empty() ? m.point_id : m.label),
                                  m.existing_tag ? shown(*m.existing_tag) : "（未绑）", m.recommended_tag));
    for (const auto& b : report.status_bindings)
      lines.push_back(change_line(fmt::format("设备「{}」状态变量", b.unit_name),
                                  b.existing_status_tag ? shown(*b.existing_status_tag) : "（未绑）",
                                  b.recommended_tag));
    d.changes = capped(std::move(lines));
    // The report moves into the plan last, after the summary, impact and lines have been read from
    // it. The apply thus gets the very matches the person saw.
    d.keep = AutoBind{req.id, std::move(report)};
  } else {
    // Finding nothing to bind is a valid answer: finish then returns neither a plan id nor a
    // blocked mark.
    d.blocked_without_plan = false;
  }
  co_return d;
}

}  // namespace halvane::plans::preview
