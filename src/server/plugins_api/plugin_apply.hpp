#pragma once
// POST /api/plugins/apply: the body read, the confirmed plugin plan applied
// (plugin_plans/apply.hpp), the apply record replied.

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

// The body of POST /api/plugins/apply.
struct ApplyReq {
  std::string plan_id;
};

constexpr auto record_table(std::type_identity<ApplyReq>) {
  namespace r = quarn_core::record;
  return r::table<ApplyReq>("ApplyReq", r::required("plan_id", &ApplyReq::plan_id));
}

// Local callers only, refused before the plan store is looked at; a plan of
// another kind is refused and stays stored; a failed apply is refused with
// its whole chain.
quarn_core::Async<http::Response> apply_plan(const AppState& state, http::Request& request);

}  // namespace halvane::plugins_api
