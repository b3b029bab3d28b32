/*
 * Changes the alarm rule file by loading the list, editing it in memory and saving it whole. Each
 * asynchronous change does this in one blocking step under the project lock, so two of them cannot
 * start from the same old list and lose an edit. Saving a rule first runs it through
 * normalisation, the rule checks and the device check, while deleting and seeding go straight to
 * the list. Follow-up work on the alarms starts only after a successful save, and its outcome does
 * not alter the reply.
 */
#include "server/changes/alarm_rule_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "alarm/engine/rule_checks.hpp"
#include "alarm/engine/rule_seeding.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/changes/refresh.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"

namespace halvane::changes {
namespace {

using quarn_alarm::engine::NameSet;
using quarn_core::Result;
using quarn_core::screen::Screen;

constexpr KeyedWording kRuleWording{.taken = "报警规则 ID「{}」已存在",
                                    .missing = "找不到报警规则：{}"};

using quarn_core::text::trimmed;

// Trimming comes before the cut, so leading blanks do not use up the 200 characters.
std::string trimmed_cut(std::string_view s) {
  return std::string(quarn_core::text::cut_chars(quarn_core::text::trim(s), kRuleTextChars));
}

// A text of blanks only becomes absent, so later code needs to test presence alone.
void trim_optional(std::optional<std::string>& s) {
  if (!s) return;
  *s = trimmed(*s);
  if (s->empty()) s.reset();
}

// Entries mapped, emptied ones dropped, sorted by bytes, repeats removed.
template <class Map>
void normalize_names(std::vector<std::string>& names, Map map) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    std::string v = map(n);
    if (!v.empty()) out.push_back(std::move(v));
  }
  // Sorting has to come first, since std::unique drops only neighbouring repeats. For the suppress
  // statuses, "Bad", " bad " and "" arrive here as "bad" twice and leave as one "bad".
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  names = std::move(out);
}

quarn_core::Status save_rules(const AppState& state, const std::vector<AlarmRule>& rules) {
  return project::save_alarm_rules(state.data_dir, rules, *state.runtime->files,
                                   state.runtime->clock);
}

}  // namespace

void normalize_alarm_rule(AlarmRule& rule) {
  // Ids and the tag are trimmed but not cut, because a shortened one would no longer match what it
  // refers to.
  rule.id = trimmed(rule.id);
  rule.name = trimmed_cut(rule.name);
  rule.tag = trimmed(rule.tag);
  rule.group = trimmed(rule.group).empty() ? quarn_core::alarm::default_alarm_group()
                                           : trimmed_cut(rule.group);
  rule.message = trimmed_cut(rule.message);
  rule.device_name = trimmed_cut(rule.device_name);
  trim_optional(rule.device_unit_id);
  trim_optional(rule.device_screen_id);
  normalize_names(rule.suppress_statuses, [](const std::string& s) {
    return quarn_core::text::to_ascii_lower(trimmed(s));
  });
  normalize_names(rule.snapshot_tags, [](const std::string& s) { return trimmed(s); });
}

std::optional<std::string> check_rule_device(AlarmRule& rule, const std::vector<Screen>& screens) {
  if (!rule.device_unit_id) {
    rule.device_screen_id.reset();
    return std::nullopt;
  }
  if (!rule.device_screen_id) {
    // The resolver works on a list, so a copy of the rule goes in as a list of one. Only the
    // screen id is taken back; anything else changed in the copy is dropped.
    std::vector<AlarmRule> one{rule};
    quarn_alarm::engine::resolve_rule_devices(one, screens);
    rule.device_screen_id = std::move(one.front().device_screen_id);
  }
  // A screen id sent with the rule and one just resolved get the same test: the screen must exist
  // and hold the unit. An unresolved id, an unknown screen and a unit missing from its screen all
  // fall through to the message below.
  if (rule.device_screen_id) {
    const auto screen = std::ranges::find(screens, *rule.device_screen_id, &Screen::id);
    if (screen != screens.end()) {
      const auto unit =
          std::ranges::find(screen->units, *rule.device_unit_id, &quarn_core::screen::Unit::id);
      if (unit != screen->units.end()) {
        if (rule.device_name.empty()) rule.device_name = unit->name;
        return std::nullopt;
      }
    }
  }
  return fmt::format("关联设备「{}」不存在，或在多张画面里重名认不准，请重新选择设备",
                     *rule.device_unit_id);
}

// An id already present is left alone, even if another rule uses it; that clash is for put_keyed
// to judge by the write mode. The tag and condition feed the generated id, so the rule should be
// normalised first.
void give_rule_id(AlarmRule& rule, const std::vector<AlarmRule>& rules) {
  if (!rule.id.empty()) return;
  NameSet taken;
  for (const AlarmRule& r : rules) taken.insert(r.id);
  rule.id = quarn_alarm::engine::generate_rule_id(rule.tag, rule.condition, taken);
}

quarn_core::Status prepare_alarm_rule(const AppState& state, AlarmRule& rule) {
  normalize_alarm_rule(rule);
  auto tags = project::load_tags(state.data_dir);
  if (!tags) return std::unexpected(std::move(tags.error()));
  NameSet names;
  for (const auto& t : *tags) names.insert(t.name);
  // Problems found by the rule checks are reported together, and the device check runs only when
  // there are none.
  if (auto problems = quarn_alarm::engine::validate_alarm_rule(rule, names); !problems.empty())
    return std::unexpected(quarn_core::refusal(std::move(problems)));
  std::vector<Screen> screens;
  // With screens that do not load, the list stays empty: a rule without a device unit still
  // passes, and one with a unit is refused.
  if (auto loaded = project::load_all_screens(state.data_dir)) screens = std::move(*loaded);
  if (auto refused = check_rule_device(rule, screens))
    return std::unexpected(quarn_core::refusal({std::move(*refused)}));
  return {};
}

quarn_core::Async<Result<SavedAlarmRule>> save_alarm_rule(const AppState& state,
                                                          SaveAlarmRule request) {
  auto guard = co_await state.project_lock->lock();
  auto saved = co_await quarn_core::run_blocking([&]() -> Result<SavedAlarmRule> {
    AlarmRule rule = std::move(request.rule);
    // A replaced rule keeps the id it is named by, as given.
    const std::string named = rule.id;
    if (auto checked = prepare_alarm_rule(state, rule); !checked)
      return std::unexpected(std::move(checked.error()));
    // Normalising trimmed the id, so the given text is put back before the lookup: " r1 " is
    // searched for with its blanks, not as "r1".
    if (request.mode == KeyedWrite::replace) rule.id = named;
    auto rules = project::load_alarm_rules(state.data_dir);
    if (!rules) return std::unexpected(std::move(rules.error()));
    // This waits until the rules are loaded, because a generated id must avoid the ones already
    // taken.
    if (request.mode != KeyedWrite::replace) give_rule_id(rule, *rules);
    auto replaced = put_keyed(*rules, rule, request.mode, &AlarmRule::id, kRuleWording);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    // Nothing has been written before this point, so any earlier refusal leaves the file as it
    // was.
    if (auto written = save_rules(state, *rules); !written)
      return std::unexpected(std::move(written.error()));
    return SavedAlarmRule{.rule = std::move(rule), .replaced = *replaced};
  });
  if (!saved) co_return saved;
  // Other project changes can go ahead while the alarms are re-evaluated.
  guard.release();
  co_await state.refresh->reevaluate_alarms();
  co_return saved;
}

quarn_core::Async<Result<AlarmRule>> delete_alarm_rule(const AppState& state, std::string id) {
  auto guard = co_await state.project_lock->lock();
  // The lambda borrows the id rather than taking it, since it is needed again below to lift the
  // shelf.
  auto removed = co_await quarn_core::run_blocking([&]() -> Result<AlarmRule> {
    auto rules = project::load_alarm_rules(state.data_dir);
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto rule = remove_keyed(*rules, id, &AlarmRule::id, kRuleWording);
    // An unknown id returns here, before the save, so the file is not rewritten.
    if (!rule) return rule;
    if (auto written = save_rules(state, *rules); !written)
      return std::unexpected(std::move(written.error()));
    return rule;
  });
  if (!removed) co_return removed;
  guard.release();
  // The rule is gone either way; the lift re-evaluates the alarms when it ran.
  (void)co_await runtime::unshelve_rule(*state.runtime, id);
  co_return removed;
}

quarn_core::Async<Result<SeededAlarmRules>> seed_alarm_rules(const AppState& state) {
  auto guard = co_await state.project_lock->lock();
  auto seeded = co_await quarn_core::run_blocking([&]() -> Result<SeededAlarmRules> {
    auto tags = project::load_tags(state.data_dir);
    if (!tags) return std::unexpected(std::move(tags.error()));
    auto screens = project::load_all_screens(state.data_dir);
    if (!screens) return std::unexpected(std::move(screens.error()));
    auto rules = project::load_alarm_rules(state.data_dir);
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto fresh = quarn_alarm::engine::seed_rules_from_tags_and_screens(*tags, *screens, *rules);
    const std::uint64_t added = fresh.size();
    // When there is nothing to add, the file is left untouched and the reply still tells how many
    // rules exist.
    if (added == 0) return SeededAlarmRules{.added = 0, .total = rules->size()};
    for (AlarmRule& r : fresh) rules->push_back(std::move(r));
    if (auto written = save_rules(state, *rules); !written)
      return std::unexpected(std::move(written.error()));
    // The total is read after the append: 10 stored rules and 3 fresh ones give 3 added and 13 in
    // total.
    return SeededAlarmRules{.added = added, .total = rules->size()};
  });
  if (!seeded || seeded->added == 0) co_return seeded;
  guard.release();
  co_await state.refresh->reevaluate_alarms();
  co_return seeded;
}

}  // namespace halvane::changes
