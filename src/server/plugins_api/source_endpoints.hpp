#pragma once
// The plugin sources dialog: one view (the sources, what they and the local
// development folders offer, the folders) and the five changes that answer
// with it. Reading is open to every caller; each change runs only for this
// machine and checks that before it touches anything.

#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http
namespace quarn_plugins::registry {
struct Source;
}

namespace halvane::plugins_api {

struct SourcesQuery {
  bool refresh = false;
};

constexpr auto record_table(std::type_identity<SourcesQuery>) {
  namespace r = quarn_core::record;
  using R = SourcesQuery;
  return r::table<R>("SourcesQuery", r::defaulted("refresh", &R::refresh));
}

// A new subscription: an index address and an optional display name.
struct AddSourceReq {
  std::string name;
  std::string url;
};

constexpr auto record_table(std::type_identity<AddSourceReq>) {
  namespace r = quarn_core::record;
  using R = AddSourceReq;
  return r::table<R>("AddSourceReq", r::defaulted("name", &R::name), r::required("url", &R::url));
}

// Blocking (the folder list, the cached indexes, the installed plugins).
// {available, local_dirs, local_manageable, sources}, keys sorted throughout.
[[nodiscard]] quarn_core::json::Value sources_view(
    const AppState& state, const std::vector<quarn_plugins::registry::Source>& sources,
    bool local_manageable);

// Blocking. What the sources and the local folders offer that is not
// installed at that version, as entry objects in the registry's order.
[[nodiscard]] quarn_core::json::Array available_entries(const AppState& state);

quarn_core::Async<http::Response> get_sources(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> add_source(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> remove_source(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> set_source_enabled(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> add_local(const AppState& state, http::Request& request);
quarn_core::Async<http::Response> forget_local(const AppState& state, http::Request& request);

}  // namespace halvane::plugins_api
