/*
 * Answers a download request by passing the source and plugin ids from the body to the registry,
 * which fetches the package. A body that cannot be read ends the request with the extractor's own
 * reply. On success the reply carries the package's metadata and its path on disk.
 */
#include "server/plugins_api/download.hpp"

#include <utility>

#include "core/record/write.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/registry/package_download.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/text/path_text.hpp"

namespace halvane::plugins_api {

namespace json = quarn_core::json;
namespace registry = quarn_plugins::registry;

quarn_core::Async<http::Response> download_from_source(const AppState& state,
                                                       http::Request& request) {
  auto body = co_await http::extract_json<DownloadReq>(request);
  if (!body) co_return std::move(body.error());
  // Paths and sources are copied out of the shared state, so the download owns its values while
  // this coroutine is suspended.
  registry::PluginPaths paths = state.plugins->paths();
  registry::Surroundings around = *state.plugin_sources;
  auto got = co_await registry::download_package(std::move(paths), std::move(around),
                                                 std::move(body->source), std::move(body->id));
  // Every failure here is the source's side (a fixed status), the chain joined.
  if (!got) co_return http::error_reply(502, got.error().joined());
  json::Object reply{{"meta", quarn_core::record::to_value(got->meta)},
                     {"path", json::Value(text::path_text(got->package))}};
  co_return http::typed_reply(json::Value(std::move(reply)));
}

}  // namespace halvane::plugins_api
