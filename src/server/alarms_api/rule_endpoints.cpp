/*
 * Serves the alarm rule routes by turning each request into one call of the changes layer and its
 * result into a reply. Create and update share save_alarm_rule and differ in the mode they pass
 * and in where the id comes from. Listing is the exception: it gathers rules, shelves and device
 * bindings itself, in one blocking job. Body refusals are returned as ready responses, while
 * errors of an operation go through error_reply.
 */
#include "server/alarms_api/rule_endpoints.hpp"

#include <utility>

#include "core/async/run_blocking.hpp"
#include "server/alarms_api/alarm_records.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/changes/alarm_rule_changes.hpp"
#include "server/changes/device_status_changes.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::alarms_api {
namespace {

using changes::KeyedWrite;
using quarn_core::screen::Screen;

// Returns an owned copy, so the id does not depend on the request's storage; it is empty when the
// route has no such parameter.
std::string rule_id_of(const http::Request& request) {
  return std::string(request.param("id").value_or(""));
}

}  // namespace

quarn_core::Async<http::Response> list_rules(const AppState& state, http::Request& /*request*/) {
  runtime::CollectRuntime& rt = *state.runtime;
  auto list = co_await quarn_core::run_blocking([&]() -> quarn_core::Result<RuleList> {
    auto rules = project::load_alarm_rules(state.data_dir);
    // The rules are the substance of this reply, so failing to load them fails the whole request.
    if (!rules) return std::unexpected(std::move(rules.error()));
    RuleList out;
    out.rules = std::move(*rules);
    out.shelves = runtime::active_shelves(rt);
    std::vector<Screen> screens;
    // A load failure is dropped here: screens stays empty, the bindings are computed from no
    // screens, and the rules and shelves still reach the client. list_devices treats the same
    // failure as an error.
    if (auto loaded = project::load_all_screens(state.data_dir)) screens = std::move(*loaded);
    out.devices = changes::device_status_bindings(rt, screens);
    return out;
  });
  if (!list) co_return http::error_reply(list.error());
  co_return http::typed_reply(*list);
}

quarn_core::Async<http::Response> create_rule(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<AlarmRule>(request);
  if (!body) co_return std::move(body.error());
  // The body's own id is kept in this mode, whereas update_rule overwrites it before saving.
  changes::SaveAlarmRule save{.rule = std::move(*body), .mode = KeyedWrite::create};
  auto saved = co_await changes::save_alarm_rule(state, std::move(save));
  if (!saved) co_return http::error_reply(saved.error());
  // Answers with the rule the save returned, not the body, which was moved away above.
  co_return http::typed_reply(201, saved->rule);
}

quarn_core::Async<http::Response> update_rule(const AppState& state, http::Request& request) {
  const std::string id = rule_id_of(request);
  auto body = co_await http::extract_json<AlarmRule>(request);
  if (!body) co_return std::move(body.error());
  // The path names the rule; whatever id the body carries is dropped.
  body->id = id;
  // Has to come after the id is set, because the body is moved into the request here.
  changes::SaveAlarmRule save{.rule = std::move(*body), .mode = KeyedWrite::replace};
  auto saved = co_await changes::save_alarm_rule(state, std::move(save));
  if (!saved) co_return http::error_reply(saved.error());
  co_return http::typed_reply(saved->rule);
}

quarn_core::Async<http::Response> delete_rule(const AppState& state, http::Request& request) {
  std::string id = rule_id_of(request);
  // The id is moved into the call, so it must not be read after this line.
  auto removed = co_await changes::delete_alarm_rule(state, std::move(id));
  if (!removed) co_return http::error_reply(removed.error());
  co_return http::typed_reply(*removed);
}

quarn_core::Async<http::Response> seed_rules(const AppState& state, http::Request& /*request*/) {
  auto seeded = co_await changes::seed_alarm_rules(state);
  if (!seeded) co_return http::error_reply(seeded.error());
  // Both counts are copied by name into the reply type, so a field added to the seeding result
  // does not reach clients by itself.
  co_return http::typed_reply(SeedReply{.added = seeded->added, .total = seeded->total});
}

}  // namespace halvane::alarms_api
