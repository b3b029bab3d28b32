/*
 * Provides a starting history group, checks a group's settings and makes ids for new groups. The
 * check gathers a message for each fault it finds instead of stopping at the first, and id making
 * avoids the ids already taken. None of these functions changes its arguments or keeps state
 * between calls.
 */
#include "history/history_store/default_groups.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_history::history_store {

using quarn_core::history::HistoryGroup;
using quarn_core::tag_table::DataType;

namespace {

constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxSlug = 24;

bool within(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; }

// Floor division, so instants before the epoch give the second they fall in.
std::int64_t floor_seconds(std::int64_t ms) {
  // Division truncates toward zero, so a negative remainder needs one less: -1 gives -1 and not 0,
  // while -1000 has no remainder and stays -1.
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

}  // namespace

std::vector<HistoryGroup> seed_default_history_groups(
    const std::vector<quarn_core::tag_table::TagDef>& tags) {
  std::vector<std::string> names;
  for (const auto& tag : tags)
    if (tag.data_type != DataType::string) names.push_back(tag.name);
  // With nothing but string tags, or no tags, there is no group at all rather than an empty one.
  if (names.empty()) return {};
  // A group's defaults (enabled, on change), with a finer dead band.
  HistoryGroup group;
  group.id = "grp_core_process";
  group.name = "核心工艺变量归档";
  group.deadband = 0.05;
  group.tags = std::move(names);
  std::vector<HistoryGroup> out;
  out.push_back(std::move(group));
  return out;
}

std::vector<std::string> validate_history_group(const HistoryGroup& group, const TextSet& known) {
  std::vector<std::string> out;
  const std::string_view name = quarn_core::text::trim(group.name);
  if (name.empty())
    out.emplace_back("归档组名称不能为空");
  else if (quarn_core::text::count_chars(name) > kMaxNameChars)
    out.push_back(fmt::format("归档组名称不能超过 {} 个字符", kMaxNameChars));
  if (!within(group.interval_sec, 1, 86400))
    out.emplace_back("定时记录间隔需在 1 秒至 86400 秒之间");
  // -0.0 compares equal to 0 and passes.
  if (!std::isfinite(group.deadband) || group.deadband < 0)
    out.emplace_back("变化死区必须为大于等于 0 的有效数字");
  // Zero passes, as only an upper bound applies here.
  if (group.min_interval_sec > 3600) out.emplace_back("最小记录间隔不能超过 3600 秒");
  if (!within(group.heartbeat_sec, 5, 86400))
    out.emplace_back("心跳最大间隔需在 5 秒至 86400 秒之间");
  if (!within(group.retention_days, 1, quarn_core::history::kMaxRetentionDays))
    out.push_back(
        fmt::format("历史保留天数需在 1 天至 {} 天之间", quarn_core::history::kMaxRetentionDays));
  // An empty set of known tags switches this check off instead of failing every entry. Blank
  // entries get no message, just as bind_groups drops them.
  if (!known.empty()) {
    for (const auto& entry : group.tags) {
      const std::string_view tag = quarn_core::text::trim(entry);
      if (tag.empty() || known.contains(tag)) continue;
      out.push_back(fmt::format("归档变量「{}」不在点表中", tag));
    }
  }
  return out;
}

std::string generate_history_group_id(std::string_view name, const TextSet& existing,
                                      const quarn_core::Clock& clock) {
  std::string slug;
  for (const char c : name) {
    // The limit counts kept characters, so skipped ones do not use it up.
    if (slug.size() == kMaxSlug) break;
    if (c >= 'A' && c <= 'Z')
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug.push_back(c);
  }
  const std::string base = slug.empty() ? std::string("grp_hist") : "grp_" + slug;
  if (!existing.contains(base)) return base;
  // The plain base counts as the first, so the next ids are base_2, base_3 and so on up to
  // base_999.
  for (int n = 2; n <= 999; ++n) {
    std::string id = fmt::format("{}_{}", base, n);
    if (!existing.contains(id)) return id;
  }
  // With all of those taken, the clock's seconds serve as the suffix.
  return fmt::format("{}_{}", base, floor_seconds(clock.now_ms()));
}

}  // namespace quarn_history::history_store
