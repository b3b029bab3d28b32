#pragma once
// POST /api/plugins/plan: the body read, the plugin plan proposed
// (plugin_plans/preview.hpp), the plan record replied.

#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::plugins_api {

// The body of POST /api/plugins/plan; the action word compared exactly.
struct PlanReq {
  std::string action;  // "install", "rollback" or "uninstall"
  std::string path;
  std::string id;
};

constexpr auto record_table(std::type_identity<PlanReq>) {
  namespace r = quarn_core::record;
  using R = PlanReq;
  return r::table<R>("PlanReq", r::required("action", &R::action), r::defaulted("path", &R::path),
                     r::defaulted("id", &R::id));
}

// Local callers only. The plan record in its declared order; a failed
// proposal is refused with its whole chain.
quarn_core::Async<http::Response> make_plan(const AppState& state, http::Request& request);

}  // namespace halvane::plugins_api
