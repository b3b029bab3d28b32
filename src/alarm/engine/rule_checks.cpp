/*
 * Checks a rule's fields and builds rule ids. The checks run independently and collect their
 * messages, so one call reports several faults at once. An id is made from the tag and the
 * condition's code, then numbered until it is absent from the caller's set; the set is not
 * changed, so a caller making several ids adds each one itself.
 */
#include "alarm/engine/rule_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_alarm::engine {

using quarn_core::alarm::AlarmCondition;
using quarn_core::alarm::AlarmRule;

namespace {

constexpr std::uint32_t kMaxDelaySec = 3600;
constexpr std::uint32_t kMaxNotifyAfterMin = 10080;
constexpr int kLastIdSuffix = 999;

}  // namespace

std::vector<std::string> validate_alarm_rule(const AlarmRule& rule, const NameSet& tag_names) {
  std::vector<std::string> out;
  if (quarn_core::text::trim(rule.name).empty()) out.emplace_back("规则名称不能为空");
  const std::string_view tag = quarn_core::text::trim(rule.tag);
  // A blank tag gets this message alone and is not also reported as missing from the table.
  if (tag.empty()) {
    out.emplace_back("监控变量不能为空");
  } else if (!tag_names.empty() && !tag_names.contains(tag)) {
    out.push_back(fmt::format("监控变量「{}」不在点表中，请先在点表页创建", tag));
  }
  if (!std::isfinite(rule.threshold)) out.emplace_back("报警阈值必须是有效数字");
  // -0.0 is not below 0 and passes.
  if (!std::isfinite(rule.deadband) || rule.deadband < 0.0)
    out.emplace_back("恢复回差必须为大于等于 0 的有效数字");
  if (rule.delay_sec > kMaxDelaySec) out.emplace_back("触发延时不能超过 3600 秒");
  if (rule.notify_after_min > kMaxNotifyAfterMin)
    out.emplace_back("持续未恢复提醒时间不能超过 7 天（10080 分钟）");
  return out;
}

std::string_view condition_code(AlarmCondition condition) {
  switch (condition) {
    case AlarmCondition::high:
      return "hi";
    case AlarmCondition::low:
      return "lo";
    case AlarmCondition::equal:
      return "eq";
    case AlarmCondition::not_equal:
      return "ne";
  }
  // Reached only by a value outside the four enumerators.
  return "hi";
}

std::string make_rule_id(std::string_view tag, std::string_view code, const NameSet& taken) {
  std::string base = "alm_";
  // The 5 spare bytes are "alm_" and the "_" before the code; a character of the tag adds one byte
  // at most.
  base.reserve(tag.size() + code.size() + 5);
  // Tag "T1.温度" with code "hi" gives "alm_t1____hi": one "_" each for the dot and the two Chinese
  // characters, and one as separator.
  for (std::size_t i = 0; i < tag.size();) {
    const char c = tag[i];
    if (c >= 'A' && c <= 'Z') {
      base.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      base.push_back(c);
    } else {
      base.push_back('_');
    }
    // A byte that starts no valid sequence counts as one character.
    i += std::max<std::size_t>(quarn_core::text::utf8_sequence_length(tag, i), 1);
  }
  base.push_back('_');
  base.append(code);
  if (!taken.contains(base)) return base;
  // The bare id counts as the first, so numbering starts at 2.
  for (int n = 2; n <= kLastIdSuffix; ++n) {
    std::string id = fmt::format("{}_{}", base, n);
    if (!taken.contains(id)) return id;
  }
  return base;
}

std::string generate_rule_id(std::string_view tag, AlarmCondition condition, const NameSet& taken) {
  return make_rule_id(tag, condition_code(condition), taken);
}

}  // namespace quarn_alarm::engine
