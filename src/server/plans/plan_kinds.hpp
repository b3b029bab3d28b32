#pragma once
// Every plan kind in one table: one row per action word of a plan request, in
// the order of the request's alternatives. The words name the request's
// `action`, a held plan's action label and a stored action's `kind`. A new
// kind is a row here, its request record, its stored action when it is
// persisted, and its preview and apply; the dispatches read the rows by
// index, and static checks tie the request and stored-action variants, the
// preview and apply lists and the plan tool's schema to this table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvane::plans {

// The twelve kinds: the ten stored kinds in their order, then the two held
// in memory.
enum class PlanKind : std::uint8_t {
  save_screen,
  patch_screen,
  delete_screen,
  auto_bind,
  rename_tag,
  delete_tag,
  upsert_alarm_rule,
  upsert_channel,
  delete_channel,
  upsert_tags,
  plugin,
  push,
};

struct PlanKindRow {
  std::string_view word;
  PlanKind kind;
  // Written to pending-plans/<id>.json and reloaded after a restart; the
  // persisted rows come first, in the order of the stored action's variant.
  bool persisted;
  // What a caller from another computer is told when it proposes or applies
  // the plan; empty when anyone may.
  std::string_view remote_refusal;
  // Where the plan tool's schema lists the word.
  std::uint8_t tool_position;
};

inline constexpr std::string_view kPluginLocalOnly =
    "插件安装、回退、卸载只能在服务所在电脑上（本机访问）发起";
inline constexpr std::string_view kPushLocalOnly = "下发工程只能在服务所在电脑上（本机访问）发起";

inline constexpr std::array<PlanKindRow, 14> kPlanKinds{{
    {"save_screen", PlanKind::save_screen, true, {}, 0},
    {"patch_screen", PlanKind::patch_screen, true, {}, 1},
    {"delete_screen", PlanKind::delete_screen, true, {}, 2},
    {"auto_bind", PlanKind::auto_bind, true, {}, 3},
    {"rename_tag", PlanKind::rename_tag, true, {}, 5},
    {"delete_tag", PlanKind::delete_tag, true, {}, 6},
    {"upsert_alarm_rule", PlanKind::upsert_alarm_rule, true, {}, 9},
    {"upsert_channel", PlanKind::upsert_channel, true, {}, 7},
    {"delete_channel", PlanKind::delete_channel, true, {}, 8},
    {"upsert_tags", PlanKind::upsert_tags, true, {}, 4},
    {"install_plugin", PlanKind::plugin, false, kPluginLocalOnly, 10},
    {"rollback_plugin", PlanKind::plugin, false, kPluginLocalOnly, 11},
    {"uninstall_plugin", PlanKind::plugin, false, kPluginLocalOnly, 12},
    {"push_project", PlanKind::push, false, kPushLocalOnly, 13},
}};

// The words of a plan request's `action`, in the table's order.
inline constexpr std::array<std::string_view, kPlanKinds.size()> kPlanActionWords = [] {
  std::array<std::string_view, kPlanKinds.size()> out{};
  for (std::size_t i = 0; i < kPlanKinds.size(); ++i) out[i] = kPlanKinds[i].word;
  return out;
}();

// The words in the order the plan tool's schema lists them.
inline constexpr std::array<std::string_view, kPlanKinds.size()> kPlanToolWords = [] {
  std::array<std::string_view, kPlanKinds.size()> out{};
  for (const PlanKindRow& row : kPlanKinds) out[row.tool_position] = row.word;
  return out;
}();

inline constexpr std::size_t kPersistedKindCount = [] {
  std::size_t n = 0;
  while (n < kPlanKinds.size() && kPlanKinds[n].persisted) ++n;
  return n;
}();

// The first row of the kind; each kind has one.
[[nodiscard]] constexpr const PlanKindRow& plan_kind_row(PlanKind kind) {
  for (const PlanKindRow& row : kPlanKinds)
    if (row.kind == kind) return row;
  return kPlanKinds.back();  // unreachable: the checks below give every kind a row
}

namespace kinds_detail {

constexpr bool rows_are_consistent() {
  for (std::size_t i = 0; i < kPlanKinds.size(); ++i) {
    const PlanKindRow& row = kPlanKinds[i];
    // A stored kind is its own PlanKind, numbered as its stored action's alternative.
    if (row.persisted != (i < kPersistedKindCount)) return false;
    if (row.persisted && static_cast<std::size_t>(row.kind) != i) return false;
    // Only what is held in memory is kept from other computers.
    if (row.persisted && !row.remote_refusal.empty()) return false;
    // A kind's rows agree on what the kind is.
    if (plan_kind_row(row.kind).persisted != row.persisted ||
        plan_kind_row(row.kind).remote_refusal != row.remote_refusal)
      return false;
  }
  for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(PlanKind::push); ++k)
    if (plan_kind_row(static_cast<PlanKind>(k)).kind != static_cast<PlanKind>(k)) return false;
  for (std::string_view word : kPlanToolWords)
    if (word.empty()) return false;  // the positions are a permutation
  return true;
}

}  // namespace kinds_detail

static_assert(kinds_detail::rows_are_consistent(), "kPlanKinds rows disagree");

}  // namespace halvane::plans
