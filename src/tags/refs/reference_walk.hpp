#pragma once
// The one walk over a project's places that use a tag name, shared by the
// reference index, the single-name impact and the rename plan's counts. Each
// use is handed to the sink with its (trimmed) name and a call that builds the
// full reference, so a sink that only counts or filters formats no texts.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/json/number_format.hpp"
#include "core/oee/equipment.hpp"
#include "core/project/project_view.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"
#include "core/text/white_space.hpp"
#include "tags/expr/idents.hpp"
#include "tags/expr/parser.hpp"
#include "tags/refs/tag_reference.hpp"

namespace quarn_tags::refs::detail {

// A stored tag name as places compare it: trimmed; absent reads as empty.
[[nodiscard]] inline std::string_view stored_name(const std::optional<std::string>& name) {
  return name ? quarn_core::text::trim(*name) : std::string_view{};
}

[[nodiscard]] std::string_view condition_text(quarn_core::alarm::AlarmCondition c);
[[nodiscard]] std::string_view mode_text(quarn_core::history::HistoryMode m);

// The five signals of an equipment in the order they are searched, with their labels.
struct OeeSignal {
  std::optional<std::string> quarn_core::oee::EquipmentOeeConfig::*member;
  std::string_view label;
};
inline constexpr OeeSignal kOeeSignals[] = {
    {&quarn_core::oee::EquipmentOeeConfig::run_tag, "运行信号点"},
    {&quarn_core::oee::EquipmentOeeConfig::stop_tag, "停机信号点"},
    {&quarn_core::oee::EquipmentOeeConfig::alarm_tag, "报警信号点"},
    {&quarn_core::oee::EquipmentOeeConfig::output_tag, "产量计数器点"},
    {&quarn_core::oee::EquipmentOeeConfig::reject_tag, "不良数点"},
};

// The name a link goes by in texts: its label, else "{from}→{to}".
[[nodiscard]] inline std::string link_name(const quarn_core::screen::Link& l) {
  return l.label.empty() ? fmt::format("{}→{}", l.from, l.to) : l.label;
}

// Calls sink(name, make) for every use, in the fixed order of places: screens
// (unit points, status tag, then link points), calculated-tag formulas, alarm
// rules, history groups, OEE equipments. `make()` returns the TagReference.
template <class Sink>
void walk_references(const quarn_core::project::ProjectView& view, Sink&& sink) {
  using quarn_core::text::trim;
  using K = TagReferenceKind;

  for (const auto& s : view.screens) {
    for (const auto& u : s.units) {
      for (const auto& p : u.points) {
        const std::string_view name = stored_name(p.tag);
        if (name.empty()) continue;
        sink(name, [&] {
          return TagReference{s.id, s.title, fmt::format("设备「{}」· 测点「{}」", u.name, p.label),
                              K::screen_unit_point};
        });
      }
      const std::string_view status = stored_name(u.status_tag);
      if (!status.empty()) {
        sink(status, [&] {
          return TagReference{s.id, s.title, fmt::format("设备「{}」· 运行状态点", u.name),
                              K::screen_unit_point};
        });
      }
    }
    for (std::size_t i = 0; i < s.links.size(); ++i) {
      const auto& l = s.links[i];
      for (const auto& p : l.points) {
        const std::string_view name = stored_name(p.tag);
        if (name.empty()) continue;
        sink(name, [&] {
          return TagReference{
              s.id, s.title,
              fmt::format("管线 #{}「{}」· 测点「{}」", i + 1, link_name(l), p.label),
              K::screen_link_point};
        });
      }
    }
  }

  expr::IdentSet idents;
  for (const auto& t : view.tags) {
    if (t.kind != quarn_core::tag_table::TagKind::calc) continue;
    auto parsed = expr::parse_expr(t.expression);
    if (!parsed) continue;  // an unparsable formula names nothing
    idents.clear();
    expr::collect_idents(*parsed, idents);
    for (const std::string& name : idents) {
      sink(std::string_view(name), [&] {
        return TagReference{t.name, t.desc.empty() ? t.name : fmt::format("{}（{}）", t.name, t.desc),
                            fmt::format("计算公式：{}", trim(t.expression)), K::calc_tag};
      });
    }
  }

  for (const auto& r : view.rules) {
    const std::string_view watched = trim(r.tag);
    if (!watched.empty()) {
      sink(watched, [&] {
        return TagReference{r.id, r.name,
                            fmt::format("报警监控点（{} {}）", condition_text(r.condition),
                                        quarn_core::json::format_plain_double(r.threshold)),
                            K::alarm_rule};
      });
    }
    for (const std::string& snap : r.snapshot_tags) {
      const std::string_view name = trim(snap);
      if (name.empty() || name == watched) continue;
      sink(name, [&] { return TagReference{r.id, r.name, "报警触发快照关联点", K::alarm_rule}; });
    }
  }

  for (const auto& g : view.groups) {
    for (const std::string& tag : g.tags) {
      const std::string_view name = trim(tag);
      if (name.empty()) continue;
      sink(name, [&] {
        return TagReference{
            g.id, g.name,
            fmt::format("历史归档组（{} · 保留 {} 天）", mode_text(g.mode), g.retention_days),
            K::history_group};
      });
    }
  }

  for (const auto& e : view.oee.equipments) {
    for (const OeeSignal& sig : kOeeSignals) {
      const std::string_view name = stored_name(e.*sig.member);
      if (name.empty()) continue;
      sink(name, [&] {
        return TagReference{e.id, e.device_name, fmt::format("设备统计 · {}", sig.label),
                            K::oee_config};
      });
    }
  }
}

}  // namespace quarn_tags::refs::detail
