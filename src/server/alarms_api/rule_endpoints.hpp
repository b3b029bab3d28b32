#pragma once
// The rule file's endpoints under /api/alarms/rules: list, create, update,
// delete and seed. Every edit holds the project lock from before its first
// read until its reply, the re-evaluation of the alarms included, so no other
// project edit runs between the load and the engine seeing the saved rules.

#include <optional>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/screen/screen.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::alarms_api {

// Display texts of a rule are cut to this many characters; the tag never is.
inline constexpr std::size_t kRuleTextChars = 200;

// Texts trimmed (name, group, message and device name also cut), a blank
// group given the default, blank device ids made absent, the suppress
// statuses lower-cased and both name lists sorted and de-duplicated without
// empty entries. An empty name stays for the checks.
void normalize_alarm_rule(quarn_core::alarm::AlarmRule& rule);

// Ties the rule to a unit of the screens: no unit id drops the screen id, a
// missing screen id is resolved, an empty device name takes the unit's. The
// refusal message when the unit is not on the rule's screen or the screens
// are none.
[[nodiscard]] std::optional<std::string> check_rule_device(
    quarn_core::alarm::AlarmRule& rule, const std::vector<quarn_core::screen::Screen>& screens);

[[nodiscard]] quarn_core::Async<http::Response> list_rules(const AppState& state,
                                                           http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> create_rule(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> update_rule(const AppState& state,
                                                            http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> delete_rule(const AppState& state,
                                                            http::Request& request);
// Ignores any body.
[[nodiscard]] quarn_core::Async<http::Response> seed_rules(const AppState& state,
                                                           http::Request& request);

}  // namespace halvane::alarms_api
