#include "server/agent_api/model_endpoints.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "agent/model/calls.hpp"
#include "agent/store/model_config.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/run_blocking.hpp"
#include "core/record/fields.hpp"
#include "core/text/white_space.hpp"
#include "server/agent_api/model_settings.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/plans/plan_store.hpp"

namespace halvane::agent_api {
namespace {

using quarn_agent::model::AgentModelConfig;
using quarn_agent::model::ModelView;
using quarn_agent::model::ProbeReport;
using quarn_agent::model::SaveModelReq;
using quarn_core::ErrorKind;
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

http::Response refused(std::string_view text) {
  return http::error_reply(quarn_core::Error(ErrorKind::forbidden, std::string(text)));
}

// A failure of the server's own file work answers 500 whatever kind the
// layer below gave it (a fixed status); the outermost message is what the
// user reads.
http::Response internal_reply(const quarn_core::Error& error) {
  return http::error_reply(500, error.message());
}

ModelView editable(ModelView view) {
  view.can_edit = true;
  view.can_apply_plan = true;
  return view;
}

// The settings clock is the one the plan store dates its plans with, so
// tests that move time move both.
const quarn_core::Clock& settings_clock(const AppState& state) { return *state.plans->clock; }

}  // namespace

quarn_core::Async<http::Response> get_model(const AppState& state, http::Request& request) {
  const bool local = peer::is_local_request(request.headers());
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
  if (!peer::is_local_request(request.headers())) co_return refused(kSaveNotLocal);

  // Held to the reply, so saves, clears and project edits never interleave.
  auto guard = co_await state.project_lock->lock();
  auto stored = co_await quarn_core::run_blocking(
      [&] { return store::load_model_config(state.data_dir); });
  auto merged = check_model_settings(*body, stored, settings_clock(state));
  if (!merged) co_return http::error_reply(merged.error());
  auto saved = co_await quarn_core::run_blocking(
      [&] { return store::save_model_config(state.data_dir, *merged); });
  if (!saved) co_return internal_reply(saved.error());
  std::optional<AgentModelConfig> now(std::move(*merged));
  co_return http::typed_reply(editable(store::view_model_config(now)));
}

quarn_core::Async<http::Response> delete_model(const AppState& state, http::Request& request) {
  if (!peer::is_local_request(request.headers())) co_return refused(kClearNotLocal);
  auto guard = co_await state.project_lock->lock();
  auto cleared =
      co_await quarn_core::run_blocking([&] { return store::clear_model_config(state.data_dir); });
  if (!cleared) co_return internal_reply(cleared.error());
  co_return http::typed_reply(editable(ModelView{}));
}

quarn_core::Async<http::Response> probe_model(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_optional_json<SaveModelReq>(request);
  if (!body) co_return std::move(body.error());
  if (!peer::is_local_request(request.headers())) co_return refused(kProbeNotLocal);

  auto stored = co_await quarn_core::run_blocking(
      [&] { return store::load_model_config(state.data_dir); });
  using quarn_core::text::trim;
  const bool names_service =
      *body && (!trim((*body)->base_url).empty() || !trim((*body)->model_id).empty());
  AgentModelConfig tested;
  if (!names_service) {
    // A body with only a key tests what is stored, never the new key.
    if (!stored || !stored->is_configured())
      co_return http::error_reply(
          quarn_core::Error(ErrorKind::invalid_input, std::string(kNothingToProbe)));
    tested = *stored;
  } else {
    auto merged = check_model_settings(**body, stored, settings_clock(state));
    if (!merged) co_return http::error_reply(merged.error());
    tested = std::move(*merged);
  }

  std::optional<ProbeReport> report;
  std::string failure;
  try {
    report = co_await quarn_core::run_blocking(quarn_agent::model::model_call_pool(),
                                               [&] { return model_probe_task(tested); });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "未知异常";
  }
  if (!report)
    co_return http::error_reply(
        quarn_core::Error(ErrorKind::internal, fmt::format(fmt::runtime(kProbeThreadFailed), failure)));

  // The test took its time: a save made meanwhile wins. The outcome goes into
  // the settings as they are now, and only while they still name the tested
  // service; the save time stays the save's.
  {
    auto guard = co_await state.project_lock->lock();
    co_await quarn_core::run_blocking([&] {
      auto current = store::load_model_config(state.data_dir);
      if (!current || !same_service(current->model, tested.model)) return;
      current->last_probe_ok = report->ok;
      current->last_probe_msg = report->message;
      current->model.supports_tools = report->accepts_tools;
      (void)store::save_model_config(state.data_dir, *current);  // a lost record is no failure
    });
  }
  co_return http::typed_reply(
      ProbeReply{report->ok, report->accepts_tools, std::move(report->message)});
}

}  // namespace halvane::agent_api
