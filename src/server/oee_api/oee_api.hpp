#pragma once
// The equipment-statistics endpoints under /api/oee: the dashboard of a date,
// shift and screen, the configuration in project/oee.json with its
// normalisation and checks, and the seeding of equipment from the screens.
// The edits are one call of their change operation each; the reads take no
// lock.

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include "core/oee/config.hpp"
#include "core/record/fields.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::oee_api {

using quarn_core::oee::OeeProjectConfig;

// The dashboard's query, passed on to the store as sent (empty values too).
struct SummaryQuery {
  std::optional<std::string> date{};
  std::optional<std::string> shift_id{};
  std::optional<std::string> screen_id{};
};

constexpr auto record_table(std::type_identity<SummaryQuery>) {
  namespace r = quarn_core::record;
  using R = SummaryQuery;
  return r::table<R>("SummaryQuery", r::optional("date", &R::date),
                     r::optional("shift_id", &R::shift_id),
                     r::optional("screen_id", &R::screen_id));
}

[[nodiscard]] quarn_core::Async<http::Response> summary(const AppState& state,
                                                        http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> get_config(const AppState& state,
                                                           http::Request& request);
// 200 with the configuration as saved.
[[nodiscard]] quarn_core::Async<http::Response> put_config(const AppState& state,
                                                           http::Request& request);
// Appends an entry for every screen unit not yet configured; the file is
// written only when there is one.
[[nodiscard]] quarn_core::Async<http::Response> seed(const AppState& state, http::Request& request);

}  // namespace halvane::oee_api
