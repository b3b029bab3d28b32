/*
 * Serves the view of plugin sources and the changes made to them. Each change handler wraps one
 * registry call in a callable and passes it to a common routine, which runs it on the pool,
 * refreshes or re-reads the sources and replies with a newly built view, so a client needs no
 * second request. Reading refreshes first and ends in the same view. All of them work on the
 * plugin paths and source surroundings held by the application state.
 */
#include "server/plugins_api/source_endpoints.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/run_blocking.hpp"
#include "core/record/write.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/registry/available.hpp"
#include "plugins/registry/local_dirs.hpp"
#include "plugins/registry/refresh.hpp"
#include "plugins/registry/sources.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/peer/local_request.hpp"
#include "server/plugins_api/plugin_endpoints.hpp"
#include "server/plugins_api/remote_change.hpp"

namespace halvane::plugins_api {

namespace {

namespace json = quarn_core::json;
namespace registry = quarn_plugins::registry;

// What follows a successful change before the view is built.
enum class After { refresh, reload };

// Refresh follows changes after which a source may need fetching, namely adding or switching one.
// Reload only reads the stored list again, which is enough after a removal or a change of local
// folders.
quarn_core::Async<std::vector<registry::Source>> after_change(const AppState& state, After after) {
  if (after == After::refresh) {
    // Copies are made because both values are moved into the refresh, and the shared ones in the
    // state must stay intact.
    registry::PluginPaths paths = state.plugins->paths();
    registry::Surroundings around = *state.plugin_sources;
    co_return co_await registry::refresh_all(std::move(paths), false, std::move(around));
  }
  co_return co_await quarn_core::run_blocking(
      [&] { return registry::load_sources(state.plugins->paths(), *state.plugin_sources); });
}

// The sources are taken by value so that they live in this frame while the pool thread reads them
// through the lambda's reference.
quarn_core::Async<http::Response> view_reply(const AppState& state,
                                             std::vector<registry::Source> sources, bool local) {
  auto view =
      co_await quarn_core::run_blocking([&] { return sources_view(state, sources, local); });
  co_return http::typed_reply(view);
}

// The fixed order of every change: the one registry call, then the refresh
// or the re-read, then the view. The route table has refused a remote caller.
quarn_core::Async<http::Response> change(const AppState& state,
                                         std::function<quarn_core::Status()> call, After after) {
  // A refused call ends the request below, before any refresh or view. The callable refers to
  // variables in the handler's frame, so a handler must await this coroutine and not let it
  // outlive that frame.
  auto done = co_await quarn_core::run_blocking([&] { return call(); });
  // The registry's refusal reaches the console whole (a fixed status).
  if (!done) co_return http::error_reply(400, done.error().joined());
  auto sources = co_await after_change(state, after);
  // The flag is fixed to true because only a local caller gets this far.
  co_return co_await view_reply(state, std::move(sources), true);
}

}  // namespace

json::Array available_entries(const AppState& state) {
  // Every installed plugin counts, whatever its state, so a broken one is
  // offered as an upgrade rather than a second install.
  registry::InstalledVersions installed;
  for (auto& info : state.plugins->records().list()) installed.emplace_back(info.id, info.version);
  json::Array entries;
  for (const auto& entry : registry::all_available(
           state.plugins->paths(), installed, state.plugins->app_version(), *state.plugin_sources))
    entries.push_back(quarn_core::record::to_value(entry));
  return entries;
}

// The source list comes from the caller, but the offers and folders are read here at the time of
// the call. It should therefore run after a change is stored, with a list loaded since then, or
// the parts of the view may disagree.
json::Value sources_view(const AppState& state, const std::vector<registry::Source>& sources,
                         bool local_manageable) {
  json::Array source_objects;
  source_objects.reserve(sources.size());
  for (const auto& source : sources) source_objects.push_back(quarn_core::record::to_value(source));
  json::Array dirs;
  for (auto& dir : registry::local_dirs(state.plugins->paths())) dirs.emplace_back(std::move(dir));
  json::Object view{{"available", json::Value(available_entries(state))},
                    {"local_dirs", json::Value(std::move(dirs))},
                    {"local_manageable", json::Value(local_manageable)},
                    {"sources", json::Value(std::move(source_objects))}};
  return json::Value(std::move(view));
}

quarn_core::Async<http::Response> get_sources(const AppState& state, http::Request& request) {
  auto query = http::extract_query<SourcesQuery>(request);
  if (!query) co_return std::move(query.error());
  // Every read brings the due sources up to date first; with nothing due it
  // costs only file reads.
  registry::PluginPaths paths = state.plugins->paths();
  registry::Surroundings around = *state.plugin_sources;
  // The query's flag stands where after_change passes false, so a request without it gets the same
  // refresh as one that follows a change.
  auto sources =
      co_await registry::refresh_all(std::move(paths), query->refresh, std::move(around));
  // Reading is not refused on this; the result only fills the local_manageable flag of the view.
  const bool local = peer::is_local_request(request.headers());
  co_return co_await view_reply(state, std::move(sources), local);
}

quarn_core::Async<http::Response> add_source(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<AddSourceReq>(request);
  if (!body) co_return std::move(body.error());
  // The return type is spelled out because the body returns both an unexpected error and an empty
  // success. What the registry returns for the new source is dropped, as the view lists it anyway.
  std::function<quarn_core::Status()> call = [&]() -> quarn_core::Status {
    auto added =
        registry::add_source(state.plugins->paths(), body->name, body->url, *state.plugin_sources);
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
  };
  co_return co_await change(state, std::move(call), After::refresh);
}

quarn_core::Async<http::Response> remove_source(const AppState& state, http::Request& request) {
  // The id is copied into this frame because the callable uses it later on a pool thread. A
  // missing parameter becomes "" and is left to the registry to judge.
  const std::string sid(request.param("sid").value_or(""));
  std::function<quarn_core::Status()> call = [&] {
    return registry::remove_source(state.plugins->paths(), sid, *state.plugin_sources);
  };
  co_return co_await change(state, std::move(call), After::reload);
}

quarn_core::Async<http::Response> set_source_enabled(const AppState& state,
                                                     http::Request& request) {
  auto body = co_await http::extract_json<EnableReq>(request);
  if (!body) co_return std::move(body.error());
  const std::string sid(request.param("sid").value_or(""));
  // The callable captures this by reference, which holds because the handler stays suspended until
  // the change is done.
  const bool enabled = body->enabled;
  std::function<quarn_core::Status()> call = [&] {
    return registry::set_source_enabled(state.plugins->paths(), sid, enabled,
                                        *state.plugin_sources);
  };
  // Switching off takes the same refresh as switching on, where the source may have become due in
  // the meantime.
  co_return co_await change(state, std::move(call), After::refresh);
}

quarn_core::Async<http::Response> add_local(const AppState& state, http::Request& request) {
  // Adding and forgetting a folder share this record, since both need only the path.
  auto body = co_await http::extract_json<registry::ForgetDirReq>(request);
  if (!body) co_return std::move(body.error());
  std::function<quarn_core::Status()> call = [&] {
    return registry::add_local_dir(state.plugins->paths(), body->path,
                                   state.plugin_sources->environment);
  };
  // No refresh is needed for a new folder to show up: sources_view reads the local folders and the
  // offers afresh.
  co_return co_await change(state, std::move(call), After::reload);
}

quarn_core::Async<http::Response> forget_local(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<registry::ForgetDirReq>(request);
  if (!body) co_return std::move(body.error());
  std::function<quarn_core::Status()> call = [&] {
    return registry::forget_local_dir(state.plugins->paths(), body->path);
  };
  // As with adding, the rebuilt view reads the folder list again and so no longer relies on the
  // one before the change.
  co_return co_await change(state, std::move(call), After::reload);
}

}  // namespace halvane::plugins_api
