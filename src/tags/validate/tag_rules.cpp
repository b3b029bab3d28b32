/*
 * Checks tag names and whole tag definitions and words the refusals. Both larger checks build on
 * is_valid_tag_name(): admit_new_name() stops at the first broken rule and returns it as an error,
 * while validate_tag_def() goes on and collects a message for each broken rule. They treat white
 * space differently: a rename tests the new name as given, a definition is tested by its trimmed
 * name.
 */
#include "tags/validate/tag_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/json/number_format.hpp"
#include "core/tag_table/poll_intervals.hpp"
#include "core/text/white_space.hpp"

namespace quarn_tags::validate {

namespace {

using quarn_core::tag_table::kAllowedPollIntervalsMs;
using quarn_core::tag_table::TagKind;

constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[100, 500, 1000, 2000, 5000, 10000]"
std::string allowed_periods_text() {
  // Built from the table itself, so the message follows a change of the allowed periods.
  std::string s = "[";
  for (std::size_t i = 0; i < kAllowedPollIntervalsMs.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(kAllowedPollIntervalsMs[i]);
  }
  return s + "]";
}

}  // namespace

quarn_core::Status admit_new_name(std::string_view old_name, std::string_view new_name,
                                  bool taken) {
  using quarn_core::ErrorKind;
  // Trimming the start makes " System_x" a reserved name; untrimmed, it would be refused for its
  // format only, and as an old name it would pass.
  const auto reserved = [](std::string_view name) {
    return quarn_core::text::trim_start(name).starts_with(kSystemPrefix);
  };
  if (reserved(old_name) || reserved(new_name))
    return quarn_core::fail(ErrorKind::invalid_input, std::string(kReservedRename));
  if (!is_valid_tag_name(new_name))
    return quarn_core::fail(ErrorKind::invalid_input, fmt::format("新变量名「{}」格式无效", new_name));
  if (taken)
    return quarn_core::fail(ErrorKind::conflict, fmt::format("目标变量名「{}」已存在", new_name));
  return {};
}

// A name in Chinese fails at its first byte, which is no ASCII letter. Reserved words are compared
// with their case: "if" is refused, "If" passes.
bool is_valid_tag_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTagNameBytes) return false;
  if (!is_letter(name[0]) && name[0] != '_') return false;
  if (std::find(kReservedTagNames.begin(), kReservedTagNames.end(), name) !=
      kReservedTagNames.end()) {
    return false;
  }
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.'; });
}

std::vector<std::string> validate_tag_def(const quarn_core::tag_table::TagDef& tag) {
  std::vector<std::string> out;
  const std::string_view name = quarn_core::text::trim(tag.name);
  if (!is_valid_tag_name(name)) {
    out.push_back(
        fmt::format("变量名 '{}' 无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 "
                    "字符且不能是保留字）",
                    name));
  }
  // The sign does not matter: -0.5 passes, while 1e-13 and -1e-13 count as zero.
  if (!std::isfinite(tag.scale) || std::fabs(tag.scale) < kMinScaleMagnitude) {
    out.push_back(fmt::format("变量 '{}' 的缩放系数 scale 必须是非零有限数", name));
  }
  if (!std::isfinite(tag.offset)) {
    out.push_back(fmt::format("变量 '{}' 的偏移量 offset 必须是有限数", name));
  }
  // The finiteness tests are needed because any comparison with NaN is false, so *lo > *hi alone
  // would let it through. Equal bounds pass.
  if (tag.lo && tag.hi &&
      (!std::isfinite(*tag.lo) || !std::isfinite(*tag.hi) || *tag.lo > *tag.hi)) {
    out.push_back(fmt::format("变量 '{}' 的量程下限 ({}) 不能大于上限 ({})", name,
                              quarn_core::json::format_plain_double(*tag.lo),
                              quarn_core::json::format_plain_double(*tag.hi)));
  }
  if (tag.decimals && *tag.decimals > kMaxDecimals) {
    out.push_back(fmt::format("变量 '{}' 的小数位 decimals 需在 0..=6 之间", name));
  }
  if (tag.kind == TagKind::io &&
      std::find(kAllowedPollIntervalsMs.begin(), kAllowedPollIntervalsMs.end(),
                tag.poll_interval_ms) == kAllowedPollIntervalsMs.end()) {
    out.push_back(fmt::format("变量 '{}' 的采集周期 {}ms 不在允许档位 {} 内", name,
                              tag.poll_interval_ms, allowed_periods_text()));
  }
  // System tags leave here because the prefix refused below is their own. A rule meant for them
  // too must stand above this line.
  if (tag.kind == TagKind::system) return out;
  if (name.starts_with(kSystemPrefix)) {
    out.push_back(fmt::format("变量名 '{}' 使用了系统保留前缀 System_，请改用其他名称", name));
  }
  if (tag.kind == TagKind::calc && quarn_core::text::trim(tag.expression).empty()) {
    out.push_back(fmt::format("计算点 '{}' 必须填写公式表达式", name));
  }
  return out;
}

}  // namespace quarn_tags::validate
