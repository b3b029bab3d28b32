#include "server/api/datasource.hpp"

#include <utility>

#include "server/api/datasource_view.hpp"
#include "server/app_state.hpp"
#include "server/changes/datasource_change.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::api {
namespace {

http::Response view_reply(CollectConfig config) {
  return http::typed_reply(DatasourceView{.config = std::move(config), .read_only = true});
}

}  // namespace

quarn_core::Async<http::Response> get_datasource(const AppState& state, http::Request&) {
  co_return view_reply(runtime::collect_config(*state.runtime));
}

quarn_core::Async<http::Response> put_datasource(const AppState& state, http::Request& request) {
  auto body = co_await extract_json<CollectConfig>(request);
  if (!body) co_return std::move(body.error());
  auto applied = co_await changes::save_datasource(state, std::move(*body));
  // Settings that cannot be applied are refused, a failed save included (a
  // fixed status): the console shows the outermost message and keeps the form.
  if (!applied) co_return http::error_reply(400, applied.error().message());
  co_return view_reply(std::move(*applied));
}

}  // namespace halvane::api
