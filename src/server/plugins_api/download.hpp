#pragma once
// POST /api/plugin-sources/download: one package of a subscribed source
// fetched into the download folder for an install plan to pick up by path.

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

struct DownloadReq {
  std::string source;  // a source id of the sources view
  std::string id;      // a plugin id of its index
};

constexpr auto record_table(std::type_identity<DownloadReq>) {
  namespace r = quarn_core::record;
  using R = DownloadReq;
  return r::table<R>("DownloadReq", r::required("source", &R::source), r::required("id", &R::id));
}

// Local callers only. {meta, path}, keys sorted. Every failure after the
// local rule is the source's: unavailable, with the whole chain as message.
quarn_core::Async<http::Response> download_from_source(const AppState& state,
                                                       http::Request& request);

}  // namespace halvane::plugins_api
