#include "server/alarms_api/rule_endpoints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "alarm/engine/rule_checks.hpp"
#include "alarm/engine/rule_seeding.hpp"
#include "core/async/run_blocking.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/alarms_api/alarm_records.hpp"
#include "server/alarms_api/device_status.hpp"
#include "server/api/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/reevaluate_alarms.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::alarms_api {
namespace {

using quarn_alarm::engine::NameSet;
using quarn_core::screen::Screen;

std::string trimmed(std::string_view s) { return std::string(quarn_core::text::trim(s)); }

std::string trimmed_cut(std::string_view s) {
  return std::string(quarn_core::text::cut_chars(quarn_core::text::trim(s), kRuleTextChars));
}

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
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  names = std::move(out);
}

std::string path_id(const http::Request& request) {
  return std::string(request.param("id").value_or(""));
}

AlarmRule* find_rule(std::vector<AlarmRule>& rules, std::string_view id) {
  const auto it = std::ranges::find(rules, id, &AlarmRule::id);
  return it == rules.end() ? nullptr : &*it;
}

http::Response store_failure(const quarn_core::Error& failure) {
  return http::error_reply(500, failure.message());
}

http::Response rule_not_found(std::string_view id) {
  return http::error_reply(404, fmt::format("找不到报警规则：{}", id));
}

// The checks a created or updated rule passes before the rule file is read:
// the tag table (500), the rule checks (400), the device (400; the screens
// count as none when they do not load). Blocking.
std::optional<http::Response> check_rule(const AppState& state, AlarmRule& rule) {
  auto tags = project::load_tags(state.data_dir);
  if (!tags) return store_failure(tags.error());
  NameSet names;
  for (const auto& t : *tags) names.insert(t.name);
  if (auto problems = quarn_alarm::engine::validate_alarm_rule(rule, names); !problems.empty())
    return rule_validation_error(std::move(problems));
  std::vector<Screen> screens;
  if (auto loaded = project::load_all_screens(state.data_dir)) screens = std::move(*loaded);
  if (auto refused = check_rule_device(rule, screens))
    return rule_validation_error({std::move(*refused)});
  return std::nullopt;
}

quarn_core::Async<quarn_core::Result<std::vector<AlarmRule>>> load_rules(const AppState& state) {
  co_return co_await quarn_core::run_blocking(
      [&] { return project::load_alarm_rules(state.data_dir); });
}

quarn_core::Async<quarn_core::Status> save_rules(const AppState& state,
                                                 const std::vector<AlarmRule>& rules) {
  co_return co_await quarn_core::run_blocking(
      [&] { return project::save_alarm_rules(state.data_dir, rules, state.runtime->clock); });
}

}  // namespace

void normalize_alarm_rule(AlarmRule& rule) {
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
    std::vector<AlarmRule> one{rule};
    quarn_alarm::engine::resolve_rule_devices(one, screens);
    rule.device_screen_id = std::move(one.front().device_screen_id);
  }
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

quarn_core::Async<http::Response> list_rules(const AppState& state, http::Request& /*request*/) {
  runtime::CollectRuntime& rt = *state.runtime;
  auto list = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<RuleList> {
    auto rules = project::load_alarm_rules(state.data_dir);
    if (!rules) return std::unexpected(std::move(rules.error()));
    RuleList out;
    out.rules = std::move(*rules);
    out.shelves = runtime::active_shelves(rt);
    std::vector<Screen> screens;
    if (auto loaded = project::load_all_screens(state.data_dir)) screens = std::move(*loaded);
    out.devices = device_status_bindings(rt, screens);
    return out;
  });
  if (!list) co_return store_failure(list.error());
  co_return http::typed_reply(*list);
}

quarn_core::Async<http::Response> create_rule(const AppState& state, http::Request& request) {
  auto body = co_await api::extract_json<AlarmRule>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  AlarmRule rule = std::move(*body);
  normalize_alarm_rule(rule);
  if (auto refused = co_await quarn_core::run_blocking([&] { return check_rule(state, rule); }))
    co_return std::move(*refused);

  auto rules = co_await load_rules(state);
  if (!rules) co_return store_failure(rules.error());
  NameSet taken;
  for (const AlarmRule& r : *rules) taken.insert(r.id);
  if (rule.id.empty()) {
    rule.id = quarn_alarm::engine::generate_rule_id(rule.tag, rule.condition, taken);
  } else if (taken.contains(rule.id)) {
    co_return http::error_reply(409, fmt::format("报警规则 ID「{}」已存在", rule.id));
  }
  rules->push_back(rule);
  if (auto saved = co_await save_rules(state, *rules); !saved)
    co_return store_failure(saved.error());
  co_await runtime::reevaluate_alarms(*state.runtime);
  co_return http::typed_reply(201, rule);
}

quarn_core::Async<http::Response> update_rule(const AppState& state, http::Request& request) {
  const std::string id = path_id(request);
  auto body = co_await api::extract_json<AlarmRule>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  AlarmRule rule = std::move(*body);
  normalize_alarm_rule(rule);
  rule.id = id;
  // The checks come first, so an invalid body for a missing id answers 400.
  if (auto refused = co_await quarn_core::run_blocking([&] { return check_rule(state, rule); }))
    co_return std::move(*refused);

  auto rules = co_await load_rules(state);
  if (!rules) co_return store_failure(rules.error());
  AlarmRule* row = find_rule(*rules, id);
  if (!row) co_return rule_not_found(id);
  *row = rule;
  if (auto saved = co_await save_rules(state, *rules); !saved)
    co_return store_failure(saved.error());
  co_await runtime::reevaluate_alarms(*state.runtime);
  co_return http::typed_reply(rule);
}

quarn_core::Async<http::Response> delete_rule(const AppState& state, http::Request& request) {
  const std::string id = path_id(request);
  auto guard = co_await state.project_lock->lock();
  auto rules = co_await load_rules(state);
  if (!rules) co_return store_failure(rules.error());
  AlarmRule* row = find_rule(*rules, id);
  if (!row) co_return rule_not_found(id);
  AlarmRule removed = std::move(*row);
  rules->erase(rules->begin() + (row - rules->data()));
  if (auto saved = co_await save_rules(state, *rules); !saved)
    co_return store_failure(saved.error());
  // A shelf that cannot be lifted stays until it expires; the rule is gone either way.
  (void)co_await runtime::unshelve_rule(*state.runtime, id);
  co_return http::typed_reply(removed);
}

quarn_core::Async<http::Response> seed_rules(const AppState& state, http::Request& /*request*/) {
  auto guard = co_await state.project_lock->lock();
  struct Seeded {
    std::vector<AlarmRule> rules;
    std::size_t added = 0;
  };
  auto seeded = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<Seeded> {
    auto tags = project::load_tags(state.data_dir);
    if (!tags) return std::unexpected(std::move(tags.error()));
    // Unlike the rule edits, a screen list that does not load is an error here.
    auto screens = project::load_all_screens(state.data_dir);
    if (!screens) return std::unexpected(std::move(screens.error()));
    auto rules = project::load_alarm_rules(state.data_dir);
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto fresh = quarn_alarm::engine::seed_rules_from_tags_and_screens(*tags, *screens, *rules);
    Seeded out{.rules = std::move(*rules), .added = fresh.size()};
    for (AlarmRule& r : fresh) out.rules.push_back(std::move(r));
    return out;
  });
  if (!seeded) co_return store_failure(seeded.error());
  if (seeded->added == 0)
    co_return http::typed_reply(SeedReply{.added = 0, .total = seeded->rules.size()});
  if (auto saved = co_await save_rules(state, seeded->rules); !saved)
    co_return store_failure(saved.error());
  co_await runtime::reevaluate_alarms(*state.runtime);
  co_return http::typed_reply(SeedReply{.added = seeded->added, .total = seeded->rules.size()});
}

}  // namespace halvane::alarms_api
