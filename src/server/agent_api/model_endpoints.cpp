/*
 * Serves the assistant page's model connection: reading, saving, clearing and testing it. Each
 * handler parses what body it needs, hands the work to the settings store or the settings_changes
 * functions, and turns the outcome into a typed or an error reply. File work runs through
 * run_blocking, which keeps it off the connection's loop. Reading works out the edit flags per
 * request, while saving and clearing set them outright and rely on the route table to admit local
 * requests only.
 */
#include "server/agent_api/model_endpoints.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/store/model_config.hpp"
#include "core/async/run_blocking.hpp"
#include "core/record/fields.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/plans/plan_store.hpp"
#include "server/settings_changes/model_settings.hpp"

namespace halvane::agent_api {
namespace {

using quarn_agent::model::AgentModelConfig;
using quarn_agent::model::ModelView;
using quarn_agent::model::SaveModelReq;
namespace store = quarn_agent::store;

struct ProbeReply {
  bool ok = false;
  bool accepts_tools = false;
  std::string message;
};

constexpr auto record_table(std::type_identity<ProbeReply>) {
  namespace r = quarn_core::record;
  using R = ProbeReply;
  return r::table<R>("ProbeReply", r::required("ok", &R::ok),
                     r::required("accepts_tools", &R::accepts_tools),
                     r::required("message", &R::message));
}

// Checks nothing itself, so it suits only handlers whose route already refuses remote requests.
ModelView editable(ModelView view) {
  view.can_edit = true;
  view.can_apply_plan = true;
  return view;
}

// The settings clock is the one the plan store dates its plans with, so
// tests that move time move both.
const quarn_core::Clock& settings_clock(const AppState& state) { return state.plans->clock(); }

}  // namespace

quarn_core::Async<http::Response> get_model(const AppState& state, http::Request& request) {
  const bool local = peer::is_local_request(request.headers());
  // Capturing by reference works because this coroutine's frame stays suspended, with its locals,
  // until the blocking call is done.
  auto stored = co_await quarn_core::run_blocking(
      [&] { return store::load_model_config(state.data_dir); });
  ModelView view = store::view_model_config(stored);
  view.can_edit = local;
  view.can_apply_plan = local;
  co_return http::typed_reply(view);
}

quarn_core::Async<http::Response> put_model(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<SaveModelReq>(request);
  if (!body) co_return std::move(body.error());
  auto saved = co_await quarn_core::run_blocking([&] {
    return settings_changes::save_model_settings(state.data_dir, *body, settings_clock(state));
  });
  if (!saved) co_return http::error_reply(saved.error());
  // Wrapped in an optional because the view function takes settings that may be absent; the reply
  // shows what was saved, without a second read.
  std::optional<AgentModelConfig> now(std::move(*saved));
  co_return http::typed_reply(editable(store::view_model_config(now)));
}

quarn_core::Async<http::Response> delete_model(const AppState& state, http::Request&) {
  auto cleared = co_await quarn_core::run_blocking(
      [&] { return settings_changes::clear_model_settings(state.data_dir); });
  if (!cleared) co_return http::error_reply(cleared.error());
  // Nothing is stored any more, so a default view stands for the cleared settings.
  co_return http::typed_reply(editable(ModelView{}));
}

quarn_core::Async<http::Response> probe_model(const AppState& state, http::Request& request) {
  // The body may be left out, which tests the stored settings.
  auto body = co_await http::extract_optional_json<SaveModelReq>(request);
  if (!body) co_return std::move(body.error());
  auto report = co_await settings_changes::probe_model_settings(state.data_dir, std::move(*body),
                                                                settings_clock(state));
  // Only a test that could not be carried out becomes an error reply; one that ran and failed is
  // an ordinary reply with `ok` false.
  if (!report) co_return http::error_reply(report.error());
  co_return http::typed_reply(
      ProbeReply{report->ok, report->accepts_tools, std::move(report->message)});
}

}  // namespace halvane::agent_api
