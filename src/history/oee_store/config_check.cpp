/*
 * Checks a configuration by letting three groups of tests append messages to one shared vector, so
 * a caller sees the problems together instead of one per attempt. Control runs from
 * validate_oee_config through the shift, retention and equipment tests, and a failed test does not
 * stop the groups after it. The configuration is only read, and an empty result is the sole sign
 * of success.
 */
#include "history/oee_store/config_check.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/text/white_space.hpp"

namespace quarn_history::oee_store {

namespace {

using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::oee::ShiftDef;
using quarn_core::text::trim;

using quarn_core::oee::kMaxRetentionDays;
using quarn_core::oee::kMinRetentionDays;
constexpr double kMinutesPerDay = 1440.0;

void check_shifts(const std::vector<ShiftDef>& shifts, std::vector<std::string>& out) {
  if (shifts.empty()) {
    out.emplace_back("至少需要配置 1 个班次");
    return;
  }
  // Holds views into the shifts' own ids, which outlive this loop. Ids are compared trimmed, so
  // "A" and "A " clash. A blank id is reported as blank and not inserted, so two blank ids are not
  // also reported as duplicates.
  std::unordered_set<std::string_view> seen;
  for (const ShiftDef& s : shifts) {
    const std::string_view id = trim(s.id);
    if (id.empty())
      out.emplace_back("班次 ID 不能为空");
    else if (!seen.insert(id).second)
      out.push_back(fmt::format("班次 ID「{}」重复", s.id));
    if (trim(s.name).empty()) out.push_back(fmt::format("班次「{}」名称不能为空", s.id));
    if (!ShiftDef::parse_hhmm(s.start_time))
      out.push_back(fmt::format("班次「{}」开始时间格式无效（需 HH:MM）", s.name));
    if (!ShiftDef::parse_hhmm(s.end_time))
      out.push_back(fmt::format("班次「{}」结束时间格式无效（需 HH:MM）", s.name));
  }
}

void check_tags(const EquipmentOeeConfig& e, const std::set<std::string>& known,
                std::vector<std::string>& out) {
  // The rows refer to the optionals inside `e`, so no tag is copied and the table must not outlive
  // the entry.
  const struct {
    const std::optional<std::string>& tag;
    std::string_view label;
  } signals[] = {
      {e.run_tag, "运行信号点"},    {e.stop_tag, "停机信号点"},   {e.alarm_tag, "报警信号点"},
      {e.output_tag, "产量计数器点"}, {e.reject_tag, "不良数点"},
  };
  for (const auto& s : signals) {
    if (!s.tag) continue;
    const std::string_view name = trim(*s.tag);
    // A blank tag counts as not configured and is passed over, just like an absent one.
    if (name.empty() || known.contains(std::string(name))) continue;
    out.push_back(fmt::format("设备「{}」的{}「{}」不在点表中", e.device_name, s.label, name));
  }
}

void check_equipment(const std::vector<EquipmentOeeConfig>& equipments,
                     const std::set<std::string>& known_tags, std::vector<std::string>& out) {
  std::unordered_set<std::string> seen;
  for (const EquipmentOeeConfig& e : equipments) {
    // The key is built and compared only when both ids are present, so an incomplete entry is not
    // also reported as a duplicate.
    if (trim(e.screen_id).empty() || trim(e.unit_id).empty())
      out.push_back(fmt::format("设备「{}」缺少画面 ID 或设备 ID", e.device_name));
    else if (std::string key = e.canonical_key(); !seen.insert(key).second)
      out.push_back(fmt::format("设备配置重复：{}", key));
    // Written so that NaN fails each test.
    if (!(std::isfinite(e.ideal_cycle_sec) && e.ideal_cycle_sec > 0.0))
      out.push_back(fmt::format("设备「{}」理论节拍必须大于 0", e.device_name));
    // Both ends are allowed. A plan of 0 makes the dashboard measure availability against the
    // recorded time alone.
    if (!(std::isfinite(e.planned_run_min) && e.planned_run_min >= 0.0 &&
          e.planned_run_min <= kMinutesPerDay))
      out.push_back(fmt::format("设备「{}」单班计划运行时间需在 0..=1440 分钟", e.device_name));
    if (!(std::isfinite(e.planned_output) && e.planned_output >= 0.0))
      out.push_back(fmt::format("设备「{}」计划产量不能为负数", e.device_name));
    if (!known_tags.empty()) check_tags(e, known_tags, out);
  }
}

}  // namespace

std::vector<std::string> validate_oee_config(const OeeProjectConfig& config,
                                             const std::set<std::string>& known_tags) {
  std::vector<std::string> out;
  check_shifts(config.shifts, out);
  if (config.retention_days < kMinRetentionDays || config.retention_days > kMaxRetentionDays)
    out.push_back(fmt::format("设备状态统计保留天数需在 {} 至 {} 天之间", kMinRetentionDays,
                              kMaxRetentionDays));
  check_equipment(config.equipments, known_tags, out);
  return out;
}

}  // namespace quarn_history::oee_store
