// T5 to T8: what the drawing says about each thing: point units, status
// words, media and panel controls.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/text/unicode_case.hpp"
#include "core/text/white_space.hpp"
#include "design/topology/check_topology.hpp"
#include "design/topology/rules.hpp"
#include "design/topology/tables.hpp"

namespace quarn_design::topology {

namespace {

namespace qs = quarn_core::screen;
namespace json = quarn_core::json;
using quarn_core::text::trim;
using Findings = std::vector<std::string>;

// Compares whole words byte for byte, so callers trim first where padding is to be tolerated.
template <std::size_t N>
bool is_one_of(std::string_view w, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The first row with a keyword inside the label wins, so the order of the table settles labels
// that fit several dimensions. The label arrives lower-cased, hence a keyword with capital letters
// would never match. The pointer refers to the static table.
const DimensionRule* dimension_of(std::string_view lower_label) {
  for (const DimensionRule& row : kDimensionRules) {
    for (std::string_view k : row.keywords) {
      if (contains(lower_label, k)) return &row;
    }
  }
  return nullptr;
}

// A set iterates in sorted order, so the same media always give the same text: "water" and "steam"
// become "steam, water".
std::string joined(const std::set<std::string>& media) {
  std::string out;
  for (const std::string& m : media) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

// The early returns are ordered from the point's declared kind, through its value, to its label;
// only what is left is held against the dimension table. A label that names no dimension gets just
// the bare-number test at the end.
std::optional<std::string> check_point_units(const qs::PointDef& point, std::string_view owner) {
  const std::string_view kind = trim(point.kind);
  if (kind == "state" || kind == "count") return std::nullopt;
  // A unit of nothing but white space counts as missing from here on.
  const std::string_view unit = trim(point.unit);
  // A point that shows text needs no unit.
  if (point.value && point.value->is_text() && unit.empty()) return std::nullopt;
  const std::string_view label = trim(point.label);
  const bool counted = std::any_of(kCountWords.begin(), kCountWords.end(),
                                   [&](std::string_view w) { return contains(label, w); });
  // A count word excuses only a missing unit. A counted label that does carry one goes on and must
  // still fit its dimension.
  if (counted && unit.empty()) return std::nullopt;

  if (const DimensionRule* row = dimension_of(quarn_core::text::unicode_lower(label))) {
    if (unit.empty()) {
      if (row->allowed_units.contains("")) return std::nullopt;
      return fmt::format("{} 测点「{}」属于{}，缺少工程单位", owner, label, row->dimension);
    }
    // The unit is lowered before the lookup, so "MPa" and "mpa" are equal and the table needs
    // lower-case entries. The message below quotes the unit as written.
    if (row->allowed_units.contains(quarn_core::text::unicode_lower(unit))) return std::nullopt;
    return fmt::format("{} 测点「{}」属于{}，单位「{}」与量纲不匹配", owner, label, row->dimension,
                       unit);
  }
  // A counted label got here only with a unit, so this is a bare number.
  if (point.value && point.value->is_number() && unit.empty())
    return fmt::format("{} 数值测点「{}」缺少工程单位（若为计数或状态请设 kind='count'/'state'）",
                       owner, label);
  // What passes here has no known dimension and either carries a unit or has no numeric value, so
  // there is nothing to compare it with.
  return std::nullopt;
}

// Checks the points of units first and then those of links, so findings follow the order of the
// screen. Having no point at all is only a warning, since a drawing without measurements can still
// be correct.
void rule_point_units(const Screen& s, const CheckContext& /*ctx*/, TopologyReport& report) {
  Findings errors;
  bool any_point = false;
  std::string owner;
  for (const qs::Unit& u : s.units) {
    if (u.points.empty()) continue;
    any_point = true;
    owner = fmt::format("设备「{}」", u.name);
    for (const qs::PointDef& p : u.points) {
      if (auto f = check_point_units(p, owner)) errors.push_back(std::move(*f));
    }
  }
  for (std::size_t i = 0; i < s.links.size(); ++i) {
    const qs::Link& l = s.links[i];
    if (l.points.empty()) continue;
    any_point = true;
    const std::string_view label = trim(l.label);
    // A link without a label is named by its zero-based position: the third link becomes 连线「2」.
    owner = label.empty() ? fmt::format("连线「{}」", i) : fmt::format("连线「{}」", label);
    for (const qs::PointDef& p : l.points) {
      if (auto f = check_point_units(p, owner)) errors.push_back(std::move(*f));
    }
  }
  Findings warnings;
  if (!any_point) warnings.emplace_back("整张画面没有任何测点，建议为关键设备补齐就地工艺参数");
  rule_result(report, "T5", "测点挂接与单位量纲", std::move(errors), std::move(warnings));
}

// Each unit gets at most one status finding and, independently, one verdict finding. The word
// "closed" passes for a breaker on an electrical screen, but is reported for a pump there and for
// a breaker on any other archetype.
void rule_status_words(const Screen& s, const CheckContext& ctx, TopologyReport& report) {
  Findings errors;
  const bool electrical = ctx.archetype == "electrical";
  for (const qs::Unit& u : s.units) {
    const std::string_view status = trim(u.status);
    // Only breakers on single-line diagrams report switch positions.
    if (electrical && trim(u.kind) == "breaker") {
      if (!is_one_of(status, kElectricalPositions))
        errors.push_back(fmt::format(
            "电气开关「{}」使用了非电气位置词 status='{}'，应为 closed/open/racked_out", u.name,
            status));
    } else if (is_one_of(status, kElectricalPositions)) {
      errors.push_back(
          fmt::format("普通设备「{}」误用了电气分合词 status='{}'，应使用运行状态词", u.name, status));
    } else if (!is_one_of(status, kRunStates)) {
      errors.push_back(fmt::format(
          "设备「{}」的 status='{}' 不在标准运行状态词内（工艺阶段请写到 phase 字段，产品判定写到 "
          "verdict 字段）",
          u.name, status));
    }
    // Verdicts are compared as written: a padded word is a wrong word.
    if (u.verdict && !is_one_of(*u.verdict, kProductVerdicts))
      errors.push_back(fmt::format("设备「{}」的 verdict='{}' 仅允许 ok/ng/pending", u.name, *u.verdict));
  }
  rule_result(report, "T6", "四类状态语义区分", std::move(errors), {});
}

// Gathers the distinct media per boundary terminal and per channel in one pass over the links,
// then judges both maps. Terminals are held to the stricter rule: two different media are enough
// for an error, while a channel needs an incompatible pair.
void rule_media(const Screen& s, const CheckContext& /*ctx*/, TopologyReport& report) {
  // std::string orders by unsigned bytes, which is the order findings list media in.
  std::map<std::string, std::set<std::string>, std::less<>> terminals;
  // The key is directional, so links from A to B and links from B to A form two channels and are
  // not compared with each other.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> channels;
  for (const qs::Link& l : s.links) {
    const std::string_view medium = trim(l.medium);
    const std::string_view from = trim(l.from);
    const std::string_view to = trim(l.to);
    for (std::string_view end : {from, to}) {
      // Only named terminals are tracked. The general ends "@in" and "@out" may be shared by links
      // of different media.
      if (!end.empty() && end.front() == '@' && end != "@out" && end != "@in") {
        // std::less<> lets the map search with a string_view, so a key string is built only for a
        // terminal seen for the first time.
        auto it = terminals.find(end);
        if (it == terminals.end()) it = terminals.emplace(std::string(end), std::set<std::string>{}).first;
        it->second.emplace(medium);
      }
    }
    // Signal lines share trays with anything.
    if (medium != "signal") channels[{std::string(from), std::string(to)}].emplace(medium);
  }

  Findings errors;
  for (const auto& [terminal, media] : terminals) {
    if (media.size() > 1)
      errors.push_back(fmt::format("边界端子 {} 混接了不同介质：{}", terminal, joined(media)));
  }
  for (const auto& [ends, media] : channels) {
    // Several links with the same medium leave one element in the set, and a single medium cannot
    // clash.
    if (media.size() < 2) continue;
    const bool clash = std::any_of(kIncompatibleMedia.begin(), kIncompatibleMedia.end(),
                                   [&](const auto& pair) {
                                     // Both members must be present, in whichever order the links
                                     // came. The channel gets one finding however many pairs
                                     // clash, and it lists all its media, the compatible ones
                                     // included.
                                     return media.contains(std::string(pair.first)) &&
                                            media.contains(std::string(pair.second));
                                   });
    if (clash)
      errors.push_back(fmt::format("通道 {}->{} 混接了不相容介质：{}", ends.first, ends.second,
                                   joined(media)));
  }
  rule_result(report, "T7", "介质隔离不混接", std::move(errors), {});
}

// Reads the raw JSON of the panel controls. Write fields are errors, while a missing confirmation
// is only a warning. Without a controls array the loop is skipped and T8 is still recorded, with
// no findings.
void rule_demo_controls(const Screen& s, const CheckContext& /*ctx*/, TopologyReport& report) {
  Findings errors;
  Findings warnings;
  const auto found = s.panels.kept_keys.find("controls");
  const json::Array* controls =
      found == s.panels.kept_keys.end() ? nullptr : found->second.if_array();
  if (controls != nullptr) {
    for (std::size_t i = 0; i < controls->size(); ++i) {
      const json::Object* c = (*controls)[i].if_object();
      if (c == nullptr) {
        // Reports the element and goes on, so one malformed control does not hide findings about
        // the later ones.
        errors.push_back(fmt::format("panels.controls[{}] 必须是对象", i));
        continue;
      }
      const json::Value* label = c->find("label");
      // A control without a string label is named by its index, such as "0", so that the findings
      // can still point to it.
      const std::string name = label != nullptr && label->is_string() ? label->as_string()
                                                                      : std::to_string(i);
      std::string fields;
      for (std::string_view f : kWriteFields) {
        // The presence of the key is enough: a write field set to null or false is reported too.
        // All such fields of one control are gathered into a single error.
        if (!c->contains(f)) continue;
        if (!fields.empty()) fields += ", ";
        fields += f;
      }
      if (!fields.empty())
        errors.push_back(
            fmt::format("控制按钮「{}」包含禁止的写入字段：{}（只允许演示控制）", name, fields));
      const json::Value* action = c->find("action");
      const std::string_view act =
          action != nullptr && action->is_string() ? std::string_view(action->as_string()) : "";
      const json::Value* confirm = c->find("confirm");
      // Only the JSON boolean true confirms. The string "true", the number 1 and an absent key all
      // leave the warning in place.
      const bool confirmed = confirm != nullptr && confirm->is_bool() && confirm->as_bool();
      if (is_one_of(act, kConfirmActions) && !confirmed)
        warnings.push_back(fmt::format("控制按钮「{}」建议设 confirm: true 以启用二次确认提示", name));
    }
  }
  rule_result(report, "T8", "演示控制安全边界", std::move(errors), std::move(warnings));
}

}  // namespace quarn_design::topology
